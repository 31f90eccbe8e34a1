#pragma once

// The few places where the core talks to the operating system directly:
// the millisecond clock of every time-out, the text of the last system
// error, sparse files for new downloads, the connection limit, the
// file-system type of a download folder and the request that keeps the
// system awake.

#include <wx/string.h>

#include <cstdint>

class CFilePath;

// Milliseconds since an arbitrary start; monotonic, callable from any thread.
// The start is the system's boot unless an origin is set (below).
uint64_t GetMillisecondTicks();

// Makes the clock show the given value now and count on from there, so that
// nothing can rely on how long the machine has been up: tests run a process
// as on a freshly booted machine (0) or just before the 32-bit ticks wrap.
// The environment variable TOLVO_TICK_ORIGIN (decimal milliseconds) sets it
// for a whole process at its first tick. Call it before any time-out has
// been taken from the clock; the clock jumps.
void SetMillisecondTickOrigin(uint64_t origin);

// The system's message text for the calling thread's last error (errno).
wxString GetSystemErrorText();
// The system's message text for the given error number.
wxString GetSystemErrorText(int error);

// Creates (or truncates) the file and gives it the size without allocating
// its blocks. False when the file cannot be created or cannot be sized; the
// failure is logged as a critical line of the part-file category.
bool CreateSparseFile(const CFilePath& path, uint64_t size);

// Commits the folder's entries (a new or renamed name) to disk; false when
// the folder cannot be opened or committed, with errno telling why.
bool SyncFolder(const CFilePath& folder);

// The number of simultaneous connections the process can hold: the soft
// limit of open file descriptors, -1 when the system sets none.
int GetMaxConnections();

// File-system types of a volume. 2 to 4 exist in the numbering but are never
// produced; 0 (and 2 to 4) cannot hold files larger than 4 GiB.
enum FilesystemType {
	FilesystemFAT = 0,
	FilesystemNTFS = 1,
	FilesystemOther = 5
};

// The type for a file-system magic number as reported by statfs.
int FilesystemTypeFromMagic(int64_t magic);
// The type of the file system holding the path (the nearest existing
// directory above it when the path itself does not exist yet).
int DetectFilesystemType(const CFilePath& path);
// DetectFilesystemType, cached per file-system text; an invalid path gives
// FilesystemOther without being cached. Callable from any thread.
int GetFilesystemType(const CFilePath& path);

// Asks the system once to stay awake (download queue, main thread only).
void PreventSystemSleep();
// Lets the system sleep again when it was asked to stay awake; does nothing
// otherwise.
void AllowSystemSleep();
// Whether the system is being asked to stay awake.
bool IsSystemSleepPrevented();
