#pragma once

// The notification hooks of the shared files (app/NotifyHooks.h): what the
// command callbacks of the GUI and the EC server reach of the shared-file
// list and its files.

class CDownloadQueue;
class CSharedFileList;

// Registers hooks over the shared-file list and the download queue (whose
// downloads are known files too; either may be null); null for the list
// clears them. The list and the queue must outlive the registration.
void SetSharedFileListHooks(CSharedFileList* sharedFiles, CDownloadQueue* downloads);
