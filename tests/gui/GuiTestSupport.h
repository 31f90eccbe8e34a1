#pragma once

// What the GUI tests share: a fresh home folder, answers to modal dialogs,
// a script of steps run inside the toolkit's main loop, and screenshots.

#include <wx/bitmap.h>
#include <wx/modalhook.h>
#include <wx/string.h>

#include <functional>
#include <map>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

class wxWindow;

namespace tolvo_gui_test {

// A temporary folder made the process's HOME for its lifetime, so that the
// program's default configuration folder (~/.tolvo) is a fresh one.
class TempHome {
public:
	TempHome();
	~TempHome();
	TempHome(const TempHome&) = delete;
	TempHome& operator=(const TempHome&) = delete;

	const std::string& Path() const { return m_path; }
	std::string ConfigDir() const { return m_path + "/.tolvo"; }

private:
	std::string m_path;
	std::string m_oldHome;
	bool m_hadHome = false;
};

// Answers every modal dialog by its title, without showing it. A dialog
// whose title has no answer fails the test and is cancelled.
class DialogAnswers : public wxModalDialogHook {
public:
	DialogAnswers();
	~DialogAnswers() override;

	// The dialog's return code (wxID_OK, wxID_YES, wxID_NO, ...).
	void SetAnswer(const wxString& title, int answer) { m_answers[title] = answer; }
	// The titles of the dialogs seen, in order, and their messages.
	const std::vector<wxString>& Titles() const { return m_titles; }
	const std::vector<wxString>& Messages() const { return m_messages; }
	size_t Count(const wxString& title) const;

protected:
	int Enter(wxDialog* dialog) override;
	void Exit(wxDialog* dialog) override;

private:
	std::map<wxString, int> m_answers;
	std::vector<wxString> m_titles;
	std::vector<wxString> m_messages;
};

// Steps run in order from the toolkit's main loop: each waits until its
// condition holds, then runs. Run() returns when the main loop ends (the
// last window is gone). When a step still waits after guardMs, the test
// fails naming the step and the main loop is ended.
class Script {
public:
	void Add(const std::string& name, std::function<bool()> ready, std::function<void()> run);
	void Add(const std::string& name, std::function<void()> run) { Add(name, nullptr, std::move(run)); }
	// True when every step ran.
	bool Run(int guardMs = 60000);

private:
	struct Step {
		std::string name;
		std::function<bool()> ready;
		std::function<void()> run;
	};
	std::vector<Step> m_steps;
};

// The window as it is on the screen (frame decoration and tool bar
// included), read from the display.
wxBitmap TakeScreenshot(wxWindow* window);
// Saves it as PNG in the screenshot folder; returns the path.
std::string SaveScreenshot(const wxBitmap& shot, const std::string& name);
// The colour of one pixel, as "r,g,b".
std::string PixelAt(const wxBitmap& shot, int x, int y);

// The program's files.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// The names in the folder ending in suffix.
std::vector<std::string> FilesEndingIn(const std::string& folder, const std::string& suffix);

// Starts a program (argv[0] its path) with the environment (null: this
// process's), standard input from /dev/null and both outputs into the file
// output; its process id, or -1.
pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>* environment,
	const std::string& output);

// Writes a file of the size, of bytes that do not repeat with a short
// period.
void WriteTestFile(const std::string& path, size_t size, unsigned seed);
// The [i2p] lines of a node's configuration that point it at the SAM
// bridge emulator on the port, with no hops.
std::string I2PLines(uint16_t port);
// The ed2k hash rhash computes for the file, in upper case.
std::string RhashEd2k(const std::string& path);

} // namespace tolvo_gui_test
