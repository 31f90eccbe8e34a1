#pragma once

// The running program's files as Kademlia's searches see them, and the
// program's Kademlia as the shared-file list's publishing sees it.

class CKadPublishTarget;

namespace Kademlia {

class IKadFiles;

// The downloads, shared files and search list of the program.
IKadFiles* ProgramFiles();

} // namespace Kademlia

// The running node's store searches; null while Kademlia does not run.
CKadPublishTarget* ProgramKadPublishTarget();
