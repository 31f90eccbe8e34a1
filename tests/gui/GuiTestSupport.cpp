/*
 * Backs the GUI tests with process-wide fixtures, a timer-driven step runner, screen captures and
 * file and process helpers. Script::Run polls its steps from a timer while the main loop runs, and
 * a modal dialog that a step opens is answered by the registered DialogAnswers hook before it
 * shows. TakeScreenshot produces the bitmap that SaveScreenshot and PixelAt take. TempHome changes
 * HOME for the whole process, so it has to exist before code that looks up the home folder runs.
 */
#include "GuiTestSupport.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/stopwatch.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Last: the X headers define short macro names (None, Status, Bool).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tolvo_gui_test {

TempHome::TempHome()
{
	const char* base = std::getenv("TMPDIR");
	std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvo-gui-XXXXXX";
	// mkdtemp writes the final name over the X characters in place, so it needs a writable,
	// null-terminated copy.
	std::vector<char> buffer(pattern.begin(), pattern.end());
	buffer.push_back('\0');
	if (::mkdtemp(buffer.data())) {
		m_path = buffer.data();
	}
	if (const char* home = std::getenv("HOME")) {
		// Kept apart from m_oldHome so that the destructor can tell an unset HOME from an empty
		// one.
		m_hadHome = true;
		m_oldHome = home;
	}
	::setenv("HOME", m_path.c_str(), 1);
}

TempHome::~TempHome()
{
	if (m_hadHome) {
		::setenv("HOME", m_oldHome.c_str(), 1);
	} else {
		::unsetenv("HOME");
	}
	// The variable counts as soon as it is set, even to an empty value. An empty m_path means that
	// no folder was made and there is nothing to remove.
	if (!m_path.empty() && std::getenv("TOLVO_KEEP_TEST_HOME") == nullptr) {
		const std::string command = "rm -rf '" + m_path + "'";
		if (std::system(command.c_str()) != 0) {
			ADD_FAILURE() << "could not remove " << m_path;
		}
	}
}

DialogAnswers::DialogAnswers()
{
	// The toolkit consults the hook from here until Unregister, so answers apply only while this
	// object lives.
	Register();
}

DialogAnswers::~DialogAnswers()
{
	Unregister();
}

size_t DialogAnswers::Count(const wxString& title) const
{
	size_t count = 0;
	for (const wxString& seen : m_titles) {
		count += seen == title ? 1 : 0;
	}
	return count;
}

int DialogAnswers::Enter(wxDialog* dialog)
{
	const wxString title = dialog->GetTitle();
	wxString message;
	// Other dialog classes leave the message empty; it is still stored, which keeps m_titles and
	// m_messages in step by index.
	if (wxMessageDialog* box = dynamic_cast<wxMessageDialog*>(dialog)) {
		message = box->GetMessage();
	}
	// Recorded before the lookup, so Count also sees dialogs that had no answer.
	m_titles.push_back(title);
	m_messages.push_back(message);
	const auto answer = m_answers.find(title);
	if (answer == m_answers.end()) {
		ADD_FAILURE() << "unexpected dialog \"" << title << "\": " << message;
		return wxID_CANCEL;
	}
	return answer->second;
}

void DialogAnswers::Exit(wxDialog*)
{
}

void Script::Add(const std::string& name, std::function<bool()> ready, std::function<void()> run)
{
	m_steps.push_back(Step{name, std::move(ready), std::move(run)});
}

// Each call starts again at the first step. The timer's handler holds references to the locals
// here, so the timer must not outlive this call.
bool Script::Run(int guardMs)
{
	size_t next = 0;
	bool stuck = false;
	wxStopWatch watch;
	wxTimer timer;
	// A question that reads the display takes long on a busy machine: the
	// next one waits at least twice as long, so the toolkit keeps most of
	// the time for painting what the question waits for.
	wxStopWatch sinceAsked;
	long pause = 0;
	timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
		// One tick runs as many steps in a row as are ready; a step without a condition runs at
		// once.
		while (next < m_steps.size()) {
			// A step's run must not call Add: growing the vector would move the function being
			// executed.
			Step& step = m_steps[next];
			if (step.ready) {
				if (sinceAsked.Time() < pause) {
					break;
				}
				wxStopWatch asking;
				const bool ready = step.ready();
				// If asking took 150 ms, the ticks of the next 300 ms leave without asking again.
				pause = 2 * asking.Time();
				sinceAsked.Start();
				if (!ready) {
					break;
				}
			}
			watch.Start();
			// Advanced before the step runs: if the step handles events itself, a nested tick goes
			// on to the next step instead of running this one twice.
			++next;
			step.run();
		}
		// From here on no guard applies: the main loop goes on until the last window closes.
		if (next >= m_steps.size()) {
			timer.Stop();
			return;
		}
		// The time counts from the start of the previous step's run, so that run's own duration is
		// included. A condition that blocks is not interrupted.
		if (watch.Time() > guardMs && !stuck) {
			stuck = true;
			timer.Stop();
			ADD_FAILURE() << "the step \"" << m_steps[next].name << "\" still waits after " << guardMs << " ms";
			wxTheApp->ExitMainLoop();
		}
	});
	timer.Start(20);
	wxTheApp->MainLoop();
	timer.Stop();
	// The loop can also end because the windows closed early; steps left over then make the result
	// false without a recorded failure.
	return !stuck && next >= m_steps.size();
}

wxBitmap TakeScreenshot(wxWindow* window)
{
	// The pixels are read from the X server itself. The toolkit's screen DC
	// goes through a drawing surface of the root window that is kept
	// between captures and never told that other windows drew on the
	// screen, so on a busy machine a later capture can show the first one's
	// pixels again.
	const wxRect rect = window->GetScreenRect();
	// One connection, opened at the first capture and kept for the process.
	static Display* display = XOpenDisplay(nullptr);
	wxImage image(rect.width, rect.height);
	if (display == nullptr || rect.width <= 0 || rect.height <= 0) {
		return wxBitmap(image);
	}
	// Only the part on the screen can be read (a larger request fails as a
	// whole); the rest stays black, as the toolkit's screen DC leaves it.
	const wxRect screen(0, 0, DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display)));
	const wxRect visible = rect.Intersect(screen);
	if (visible.IsEmpty()) {
		return wxBitmap(image);
	}
	XImage* pixels = XGetImage(display, DefaultRootWindow(display), visible.x, visible.y,
		static_cast<unsigned>(visible.width), static_cast<unsigned>(visible.height), AllPlanes, ZPixmap);
	if (pixels == nullptr) {
		return wxBitmap(image);
	}
	// One byte of each colour, wherever the visual keeps it.
	auto channel = [](unsigned long pixel, unsigned long mask) {
		// A zero mask has no set bit, so the search for the lowest one below would not end.
		if (mask == 0) {
			return static_cast<unsigned char>(0);
		}
		int shift = 0;
		while (((mask >> shift) & 1) == 0) {
			++shift;
		}
		const unsigned long value = (pixel & mask) >> shift;
		const unsigned long top = mask >> shift;
		// Scales narrower channels to 0..255: mask 0xF800 gives shift 11 and top 31, so 31 becomes
		// 255 and 16 becomes 131.
		return static_cast<unsigned char>(top == 255 ? value : value * 255 / top);
	};
	for (int y = 0; y < visible.height; ++y) {
		for (int x = 0; x < visible.width; ++x) {
			const unsigned long pixel = XGetPixel(pixels, x, y);
			// XGetPixel counts from the visible part, the image from the window's corner. A window
			// at x = -10 has visible.x = 0, so its first column read lands in image column 10.
			image.SetRGB(visible.x - rect.x + x, visible.y - rect.y + y, channel(pixel, pixels->red_mask),
				channel(pixel, pixels->green_mask), channel(pixel, pixels->blue_mask));
		}
	}
	XDestroyImage(pixels);
	return wxBitmap(image, 24);
}

std::string SaveScreenshot(const wxBitmap& shot, const std::string& name)
{
	const std::string folder = TOLVO_SCREENSHOT_DIR;
	::mkdir(folder.c_str(), 0755);
	const std::string path = folder + "/" + name + ".png";
	// Needs the PNG handler, which the test main installs with the other image handlers.
	EXPECT_TRUE(shot.ConvertToImage().SaveFile(wxString::FromUTF8(path.c_str()), wxBITMAP_TYPE_PNG)) << path;
	return path;
}

std::string PixelAt(const wxBitmap& shot, int x, int y)
{
	// Converts the whole bitmap at each call; a scan over many pixels should convert once itself.
	const wxImage image = shot.ConvertToImage();
	if (x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight()) {
		return "outside";
	}
	std::ostringstream text;
	text << int(image.GetRed(x, y)) << "," << int(image.GetGreen(x, y)) << "," << int(image.GetBlue(x, y));
	return text.str();
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream bytes;
	bytes << in.rdbuf();
	return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
	// The stream closes on return, so the bytes can be read back right after the call.
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << bytes;
}

bool FileExists(const std::string& path)
{
	struct stat info;
	// True for folders too, not only for regular files.
	return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& suffix)
{
	std::vector<std::string> names;
	if (DIR* dir = ::opendir(folder.c_str())) {
		while (const dirent* entry = ::readdir(dir)) {
			const std::string name = entry->d_name;
			// The name must be longer than the suffix: for ".met", "known.met" matches but a file
			// named just ".met" does not.
			if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
				names.push_back(name);
			}
		}
		::closedir(dir);
	}
	// In the order readdir gave them, which is not sorted; a folder that cannot be opened gives an
	// empty list.
	return names;
}

// The path in argv[0] is used as it is, without a PATH search. The caller has to wait for the
// child; a failed open or exec shows only there, as exit code 127.
pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>* environment,
	const std::string& output)
{
	// The pointer arrays point into these copies, which must stay unchanged until the exec. All
	// allocation happens before fork, because a child of a process with threads may find the heap
	// locked.
	std::vector<std::string> argStore(argv);
	std::vector<char*> args;
	for (std::string& argument : argStore) {
		args.push_back(&argument[0]);
	}
	args.push_back(nullptr);
	std::vector<std::string> envStore;
	std::vector<char*> envp;
	if (environment) {
		envStore = *environment;
		for (std::string& entry : envStore) {
			envp.push_back(&entry[0]);
		}
		envp.push_back(nullptr);
	}
	const pid_t pid = ::fork();
	if (pid == 0) {
		const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		const int in = ::open("/dev/null", O_RDONLY);
		if (out < 0 || in < 0) {
			::_exit(127);
		}
		::dup2(in, 0);
		::dup2(out, 1);
		::dup2(out, 2);
		if (environment) {
			::execve(args[0], args.data(), envp.data());
		} else {
			::execv(args[0], args.data());
		}
		::_exit(127);
	}
	return pid;
}

void WriteTestFile(const std::string& path, size_t size, unsigned seed)
{
	std::string bytes(size, '\0');
	// The same size and seed give the same bytes. Seed 0 starts at state 1, whose first step is
	// 0x41C67EA6, so the first byte is 0x41.
	uint32_t state = seed * 2654435761u + 1;
	for (char& c : bytes) {
		state = state * 1103515245u + 12345u;
		// The top byte is taken because the low bits of such a generator repeat quickly: the
		// lowest byte has a period of at most 256.
		c = static_cast<char>(state >> 24);
	}
	WriteFile(path, bytes);
}

std::string I2PLines(uint16_t port)
{
	return "[i2p]\nI2PServerInternal=0\nI2PServerIP=127.0.0.1\nI2PSamTcpPort=" + std::to_string(port)
		+ "\nI2PInboundHops=0\nI2POutboundHops=0\n";
}

std::string RhashEd2k(const std::string& path)
{
	std::string output;
	// The path stands in single quotes for the shell, so it must not contain one itself.
	if (FILE* run = ::popen(("rhash --ed2k --simple '" + path + "'").c_str(), "r")) {
		char buffer[256];
		while (std::fgets(buffer, sizeof(buffer), run)) {
			output += buffer;
		}
		::pclose(run);
	}
	// rhash prints the hash, then the file name; the cut at the first space keeps the hash.
	// Without any output the result is empty.
	output = output.substr(0, output.find(' '));
	for (char& c : output) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return output;
}

} // namespace tolvo_gui_test
