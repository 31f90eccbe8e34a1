#pragma once

// The hand-over file "ED2KLinks" and the link texts of files.
//
// Links given on the command line, and the request of a second instance to
// bring the running one's window to the front, travel through one text file
// in the configuration folder. Each line is one command (lines end with
// CR LF):
//   "RAISE_DIALOG"          show the running instance's main window;
//   <link>[":"<category>]   a link, with a decimal download category.
// Blanks at both ends of a line are ignored and empty lines skipped.
//
// Writers and the reader hold an exclusive lock on "<file>_lock" while they
// touch the file. The reader moves the file aside under the lock and works
// on the moved copy afterwards, so a writer never waits for the links to be
// executed, and lines appended meanwhile go into a new file for the next
// read instead of being deleted with the old one.

#include "base/FilePath.h"
#include "base/Hash.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>
#include <functional>

// The line that asks the running instance to show its window.
extern const wxChar* const RaiseDialogCommand; // "RAISE_DIALOG"

// Appends the lines to the hand-over file (created when missing), each with
// CR LF, under the file's lock. False when it could not be written.
bool AppendToLinksFile(const CFilePath& path, const wxArrayString& lines);

// Splits a hand-over line into its link and category: the category is the
// text after the last ":" when that is an unsigned decimal number that fits
// 32 bits (the link is then the text before it); otherwise the category is 0
// and the whole line is the link.
void SplitLinkLine(const wxString& line, wxString& link, uint32_t& category);

// Executes the hand-over file and deletes it: "RAISE_DIALOG" calls raise,
// every other line goes to addLink with its category. Nothing happens when
// there is no file. A file that cannot be opened is logged ("Failed to open
// ED2KLinks file.") and deleted all the same. Main thread.
typedef std::function<void(const wxString& link, uint32_t category)> LinkHandler;
typedef std::function<void()> RaiseHandler;
void ReadED2KLinksFile(const CFilePath& path, const LinkHandler& addLink, const RaiseHandler& raise);
// The same with the main window raised through the notification bridge.
void ReadED2KLinksFile(const CFilePath& path, const LinkHandler& addLink);

// ---- link texts of a file

// What the link texts tell about a file.
struct CLinkFileInfo {
	CFilePath name;
	uint64_t size = 0;
	CMD4Digest hash;
	// The AICH master hash as text; empty when the file has no valid one.
	wxString aichMasterHash;
};

// The node itself as a source of a link.
struct CLinkOwnSource {
	// Connected to a network and reachable: only then can the node be a
	// source.
	bool usable = false;
	// The own TCP destination text, or the host name the user set.
	wxString address;
	// The obfuscation switches (options byte: supported 1 | requested 2 |
	// required 4 | 0x80 with the user hash when supported).
	bool cryptSupported = false;
	bool cryptRequested = false;
	bool cryptRequired = false;
	CMD4Digest userHash;

	// The source from the preferences: the host name ("/Pexil/YourHostname")
	// when useHostname is set, else the destination text; the obfuscation
	// switches and the user hash.
	static CLinkOwnSource FromPreferences(bool usable, const wxString& destinationText, bool useHostname);
};

// "ed2k://|file|<name>|<size>|<HASH>|/" with the name cleaned for file names,
// blanks as "%20" and "%" as "%25". With a source the node adds itself
// ("|sources,<address>[:<options>[:<user hash>]]|/", the options only with
// addCryptOptions); a source that is not usable gives the plain link and
// logs "WARNING: You can't add yourself as a source for an eD2k link while
// having a lowid.".
wxString BuildED2KLink(const CLinkFileInfo& file, const CLinkOwnSource* source = nullptr,
	bool addCryptOptions = false);
// The link without a source of a file of that name, size and hash: the same
// text as BuildED2KLink gives, the name read in place.
wxString BuildPlainED2KLink(const CFilePath& name, uint64_t size, const CMD4Digest& hash);
// The plain link with "h=<AICH master hash>|/" in place of its final "/"
// when the file has a valid AICH hash.
wxString BuildED2KAICHLink(const CLinkFileInfo& file);
// "magnet:?dn=<name>&xt=urn:ed2k:<hash>&xt=urn:ed2khash:<hash>&xl=<size>",
// the hash in lower case, the name escaped like the ed2k link's and also
// "&", "#" and "+" escaped, so they cannot end or change a field.
wxString BuildMagnetLink(const CLinkFileInfo& file);
