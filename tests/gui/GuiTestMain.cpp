// The main of the GUI tests: the toolkit's GUI is started once for the
// process (under a display from xvfb-run), the tests run inside it.
// Every toolkit assert fails the running test with the assert's text,
// instead of opening a box that nobody answers.

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>
#include <cstring>

namespace {

class CGuiTestApp : public wxApp {
public:
	bool OnInit() override { return true; }
};

void FailOnAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
	const wxString& message)
{
	const wxString text = wxString::Format(wxT("toolkit assert at %s:%d in %s: %s %s"), file, line, function,
		condition, message);
	std::fprintf(stderr, "%s\n", static_cast<const char*>(text.utf8_str()));
	ADD_FAILURE() << text.utf8_str().data();
}

} // namespace

int main(int argc, char** argv)
{
	testing::InitGoogleTest(&argc, argv);
	for (int i = 1; i < argc; ++i) {
		if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) {
			return RUN_ALL_TESTS();
		}
	}

	wxSetAssertHandler(FailOnAssert);
	CGuiTestApp* app = new CGuiTestApp();
	wxApp::SetInstance(app);
	if (!wxEntryStart(argc, argv)) {
		std::fprintf(stderr, "the toolkit's GUI did not start: is there a display?\n");
		return 1;
	}
	wxTheApp->CallOnInit();
	// As the program's main loop does: the loop ends with the last window.
	wxTheApp->SetExitOnFrameDelete(true);
	wxInitAllImageHandlers();
	const int result = RUN_ALL_TESTS();
	wxTheApp->OnExit();
	wxEntryCleanup();
	return result;
}
