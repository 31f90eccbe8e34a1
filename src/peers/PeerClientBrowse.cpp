// Browsing a peer's shared files and answering its requests for ours, the
// file comments and ratings sources send, and public-address answers.

#include "peers/PeerClient.h"

#include "app/App.h"
#include "base/DownloadCategory.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "net/ListenSocket.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/KnownFileUpload.h"
#include "files/PartFile.h"
#include "files/SharedFileList.h"
#include "net/Packet.h"
#include "peers/BrowseProtocol.h"
#include "peers/ClientTCPSocket.h"
#include "servers/SearchList.h"

#include <wx/intl.h>

#include <algorithm>

using namespace browse;

namespace {

StringEncoding PeerEncoding(const CPeerClient& client)
{
	return client.UnicodeSupport() ? STRING_UTF8 : STRING_LATIN1;
}

// Sends an answer built here: counted as other overhead and logged.
void SendOther(CPeerClient& client, CMemFile& data, uint8_t protocol, uint8_t opcode, const wxChar* name)
{
	CProtocolPacket* packet = new CProtocolPacket(data, protocol, opcode);
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, packet->GetPacketSize());
	AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
		wxString(wxT("Local Client: ")) + name + wxT(" to ") + client.GetPeerDestinationText());
	client.SendPacket(packet);
}

// One entry of a shared-file list for a peer, in the form every result
// reader takes (the same as a server's search result): hash, the offering
// node's destination, one tag list. The offer entry servers take (a 32-bit
// id and a 32-bit tag count in place of the destination and the one-byte
// count) would not be read by a browsing peer.
void WritePeerListEntry(CFileDataIO& out, CKnownFile& file, const CPeerClient& client)
{
	out.WriteHash(file.GetFileHash());
	CI2PAddress own;
	if (g_app && g_app->listenSocket) {
		own = g_app->listenSocket->GetLocal();
	}
	out.WriteAddress(own);
	const StringEncoding encoding = PeerEncoding(client);
	TagList tags;
	tags.emplace_back(TAG_FILENAME, file.GetFileName().GetPrintableName(), encoding);
	tags.emplace_back(TAG_FILESIZE, file.GetFileSize(), 64);
	if (file.GetRating() != 0) {
		tags.emplace_back(TAG_FILERATING, uint64_t(file.GetRating()), client.HasFlag(PEER_VARIABLE_INT_TAGS) ? 0 : 32);
	}
	const wxString type = GetED2KSearchTypeText(GetED2KFileTypeID(file.GetFileName()));
	if (!type.IsEmpty()) {
		tags.emplace_back(TAG_FILETYPE, type, encoding);
	}
	tags.WriteTo(out);
}

// One entry per file, leaving out large files for a peer that cannot take
// them; returns the count written.
uint32_t WriteListEntries(CFileDataIO& out, const std::vector<CKnownFile*>& files, const CPeerClient& client)
{
	const bool largeFiles = client.HasFlag(PEER_LARGE_FILES);
	uint32_t count = 0;
	for (CKnownFile* file : files) {
		if (!largeFiles && file->ExceedsOldSizeLimit()) {
			continue;
		}
		WritePeerListEntry(out, *file, client);
		++count;
	}
	return count;
}

} // namespace

// Shared with the dispatch, which answers the whole-list request itself.
uint32_t WriteSharedFileList(CFileDataIO& out, const std::vector<CKnownFile*>& files, const CPeerClient& client)
{
	CMemFile entries(1024);
	const uint32_t count = WriteListEntries(entries, files, client);
	out.WriteUInt32(count);
	if (entries.GetLength() != 0) {
		out.Write(entries.GetRawBuffer(), static_cast<uint32_t>(entries.GetLength()));
	}
	return count;
}

void CPeerClient::AskForSharedFiles()
{
	if (m_sharedFilesRequests != 0) {
		AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
			wxString::Format(wxT("Requesting shared files from user %s (%x) is already in progress"),
				ShowControlCharacters(m_userName), static_cast<unsigned>(m_userIdDestination->hashCode())));
		return;
	}
	AddDebugLogLineN(LOGCAT_ED2K_CLIENT, wxT("Requesting shared files from ") + ShowControlCharacters(m_userName));
	m_sharedFilesRequests = 1;
	TryToConnect(true);
}

void CPeerClient::SendSharedFilesRequest()
{
	const bool dirs = HasFlag(PEER_SHARED_DIRECTORIES);
	CMemFile empty(1);
	SendOther(*this, empty, OP_EDONKEYPROT, dirs ? OP_ASKSHAREDDIRS : OP_ASKSHAREDFILES,
		dirs ? wxT("OP_ASKSHAREDDIRS") : wxT("OP_ASKSHAREDFILES"));
}

void CPeerClient::HandleSharedFileList(const uint8_t* data, uint32_t size, const wxString& directory)
{
	if (m_sharedFilesRequests <= 0) {
		return;
	}
	--m_sharedFilesRequests;
	if (g_app && g_app->searchList) {
		g_app->searchList->AddClientFileList(data, size, this, directory);
	}
}

void CPeerClient::SendSharedDirectories()
{
	std::vector<CFilePath> folders;
	if (g_app && g_app->preferences) {
		CPreferenceStore& store = *g_app->preferences;
		folders = store.GetSharedDirs();
		// The default category keeps no folder of its own: its downloads
		// complete into the incoming folder.
		if (CPreferenceStore::IncomingDir.IsOk()) {
			folders.push_back(CPreferenceStore::IncomingDir);
		}
		for (size_t i = 0; i < store.GetCatCount(); ++i) {
			if (const DownloadCategory* category = store.GetCategory(i)) {
				if (category->incoming.IsOk()) {
					folders.push_back(category->incoming);
				}
			}
		}
	}
	std::vector<wxString> names;
	if (g_app && g_app->sharedFiles) {
		std::sort(folders.begin(), folders.end());
		for (size_t i = 0; i < folders.size(); ++i) {
			if (i > 0 && folders[i].IsSameDir(folders[i - 1])) {
				continue;
			}
			const wxString name = g_app->sharedFiles->GetPublicDirName(folders[i]);
			if (!name.IsEmpty()) {
				names.push_back(name);
			}
		}
	}
	CMemFile data(256);
	data.WriteUInt32(static_cast<uint32_t>(names.size() + 1));
	const StringEncoding encoding = PeerEncoding(*this);
	for (const wxString& name : names) {
		data.WriteString(name, encoding);
	}
	data.WriteString(INCOMPLETE_FILES_DIR, encoding);
	SendOther(*this, data, OP_EDONKEYPROT, OP_ASKSHAREDDIRSANS, wxT("OP_ASKSHAREDDIRSANS"));
}

void CPeerClient::SendSharedFilesOfDirectory(const wxString& directory)
{
	std::vector<CKnownFile*> files;
	if (directory == INCOMPLETE_FILES_DIR) {
		if (g_app && g_app->downloadQueue) {
			std::vector<CPartFile*> downloads;
			g_app->downloadQueue->CopyFileList(downloads);
			for (CPartFile* download : downloads) {
				if (!download->IsComplete()) {
					files.push_back(download);
				}
			}
		}
	} else {
		const CFilePath folder = g_app && g_app->sharedFiles ? g_app->sharedFiles->GetDirForPublicName(directory)
															 : CFilePath();
		if (folder.IsOk()) {
			g_app->sharedFiles->GetFilesInDirectory(folder, files);
		} else {
			AddLogLineC((CTextFormatter(_("User %s (%x) requested sharedfiles-list for not existing directory '%s' -> Ignored"))
				% ShowControlCharacters(m_userName) % m_userIdDestination->hashCode() % ShowControlCharacters(directory))
					.GetString());
		}
	}
	CMemFile data(1024);
	data.WriteString(directory, PeerEncoding(*this));
	WriteSharedFileList(data, files, *this);
	SendOther(*this, data, OP_EDONKEYPROT, OP_ASKSHAREDFILESDIRANS, wxT("OP_ASKSHAREDFILESDIRANS"));
}

void CPeerClient::HandleFileComment(const uint8_t* data, uint32_t size)
{
	if (!m_requestFile) {
		throw CInvalidPacket(wxT("Comment packet for unknown file"));
	}
	if (m_requestFile->IsComplete()) {
		throw CInvalidPacket(wxT("Comment packet for completed file"));
	}
	CMemFile packet(data, size);
	const uint8_t rating = packet.ReadUInt8();
	const wxString shownName = ShowControlCharacters(m_clientFilename);
	if (rating <= MAX_FILE_RATING) {
		m_fileRating = rating;
		AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
			wxString::Format(wxT("Rating for file '%s' received: %u"), shownName, static_cast<unsigned>(rating)));
	} else {
		m_fileRating = 0;
		AddDebugLogLineN(LOGCAT_ED2K_CLIENT, wxString::Format(wxT("Invalid Rating for file '%s' received: %u"),
			shownName, static_cast<unsigned>(rating)));
	}
	// The length field may promise more than the packet holds: the read
	// throws then. Whole characters are kept, never part of one.
	const wxString comment = packet.ReadString(m_unicodeSupport, 4);
	m_fileComment = comment.Left(MAX_COMMENT_LENGTH);
	AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
		wxString::Format(wxT("Description for file '%s' received: %s"), shownName,
			ShowControlCharacters(m_fileComment.Value())));
	m_requestFile->RecalcSourceRatings();
}

void CPeerClient::SendFileComment(CKnownFile* file)
{
	if (!m_commentDirty || !file || !m_extendedProtocol || m_commentsVersion == 0) {
		return;
	}
	m_commentDirty = false;
	const uint8_t rating = file->GetRating();
	const wxString comment = file->GetComment().Left(MAX_COMMENT_LENGTH);
	if (rating == 0 && comment.IsEmpty()) {
		return;
	}
	CMemFile data(64);
	data.WriteUInt8(rating);
	data.WriteString(comment, PeerEncoding(*this), 4);
	SendOther(*this, data, OP_PEXILPROT, OP_FILEDESC, wxT("OP_FILEDESC"));
}

void CPeerClient::HandlePublicIPAnswer(const uint8_t* /*data*/, uint32_t size)
{
	// We never ask for it; a well-formed answer is ignored.
	if (size != 4) {
		throw wxString(wxT("Wrong Packet size on Public IP answer"));
	}
}
