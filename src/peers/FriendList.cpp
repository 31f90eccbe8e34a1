/*
 * Keeps the friend records, ties them to live peer clients and stores them in pxfriends.met. A
 * record and its client point at each other, the record through a CClientRef and the client
 * through a plain pointer, so ending a link means clearing both sides. CFriendList owns the
 * records and saves after adding or removing one, after learning a hash and in its destructor. Its
 * operations on a given friend first check that the pointer is listed and otherwise do nothing.
 * Chat and shared file requests get their client from ClientFor, which makes one when none is
 * linked.
 */
#include "peers/FriendList.h"

#include "app/App.h"
#include "app/Notify.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FilePath.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Tag.h"
#include "peers/ClientList.h"

#include <wx/intl.h>

#include <algorithm>
#include <ctime>

namespace {

const wxChar* const FriendFileName = wxT("pxfriends.met");
// Written as the first byte of the file. LoadFromStream loads nothing when it differs, so changing
// it shuts out existing files unless that check is widened.
constexpr uint8_t FRIEND_FILE_VERSION = 14;
constexpr uint8_t FF_NAME = 1;

uint32_t NowSeconds()
{
	return static_cast<uint32_t>(std::time(nullptr));
}

// The upload queue picks its next client again (the friend slot moved).
void ResortUploadQueue()
{
	VeskNotify::DispatchWithoutArguments(VeskNotify::AddUpNextClient);
}

} // namespace

// ---- CFriend

CFriend::CFriend(const CMD4Digest& hash, const CI2PAddress& destination, const wxString& name)
	: m_userHash(hash), m_destination(destination), m_name(name.IsEmpty() ? wxString(wxT("?")) : name)
{
}

// Destination and hash are stored before linking, because LinkClient judges friend rights against
// the record and takes the client's name only when it has them. A null client leaves the record
// empty.
CFriend::CFriend(const CClientRef& client)
{
	if (client) {
		// Made from the client itself: its destination is the friend's.
		m_destination = client->GetPeerDestination();
		if (client->HasValidHash()) {
			m_userHash = client->GetUserHash();
		}
	}
	LinkClient(client);
}

CFriend::CFriend() = default;

CFriend::~CFriend()
{
	// No refresh may be sent from here, as it would carry a pointer to a record that is being
	// destroyed.
	DropClientQuietly();
}

void CFriend::LinkClient(const CClientRef& client)
{
	if (!client) {
		return;
	}
	// A client with friend rights keeps the record against one that only
	// claims the user hash.
	if (m_client && client != m_client && m_client->IsFriend() && !MayActAsFriend(*client)) {
		return;
	}
	// Linking the same client again skips the exchange and only refreshes the name, identity and
	// time below.
	if (client != m_client) {
		// Has to be read before UnlinkClient, which takes the slot from the old client.
		const bool hadSlot = m_client && m_client->IsFriendSlot();
		// Not announced, since the refresh at the end of this method covers the whole change.
		UnlinkClient(false);
		// A client stands for one friend: another record lets go of it.
		if (CFriend* other = client->GetFriend(); other && other != this) {
			other->UnlinkClient(true);
		}
		m_client = client;
		m_client->SetFriend(this);
		if (hadSlot) {
			m_client->SetFriendSlot(true);
		}
	}
	// Only a client with friend rights may change who the friend is; one
	// that merely claims the user hash stays linked for display.
	if (m_client->IsFriend()) {
		if (!m_client->GetUserName().IsEmpty()) {
			m_name = m_client->GetUserName();
		}
		if (m_client->HasValidHash()) {
			m_userHash = m_client->GetUserHash();
		}
		if (m_client->GetPeerDestination().IsValid()) {
			m_destination = m_client->GetPeerDestination();
		}
	}
	if (m_name.IsEmpty()) {
		m_name = wxT("?");
	}
	// Set whether or not the client has friend rights.
	m_lastSeen = NowSeconds();
	VeskNotify::DispatchWithFriend(VeskNotify::RefreshFriend, this);
}

bool CFriend::MayActAsFriend(const CPeerClient& client) const
{
	// A matching destination is enough by itself. The hash counts only when both sides have one,
	// so two empty hashes never match, and only with a verified identification.
	return IsSameDestination(client.GetPeerDestination(), m_destination)
		|| (HasHash() && client.HasValidHash() && client.GetUserHash() == m_userHash && client.IsIdentVerified());
}

void CFriend::UnlinkClient(bool notify)
{
	if (!m_client) {
		return;
	}
	// Keeps the client alive to the end of the method, past the point where the record drops its
	// own reference.
	const CClientRef client = m_client;
	// The queue is asked to choose again only if the slot was really held.
	if (client->IsFriendSlot()) {
		client->SetFriendSlot(false);
		ResortUploadQueue();
	}
	client->SetFriendSlot(false);
	// The client may point to another record by now, and that link must stay.
	if (client->GetFriend() == this) {
		client->SetFriend(nullptr);
	}
	m_client.Unlink();
	if (notify) {
		VeskNotify::DispatchWithFriend(VeskNotify::RefreshFriend, this);
	}
}

// Does what UnlinkClient does, but without the queue and GUI notifications. After an UnlinkClient
// it finds no client and returns.
void CFriend::DropClientQuietly()
{
	if (!m_client) {
		return;
	}
	if (m_client->GetFriend() == this) {
		m_client->SetFriend(nullptr);
	}
	m_client->SetFriendSlot(false);
	m_client.Unlink();
}

// Reads the fields in the order WriteToFile puts them: hash, destination, last seen, last chatted,
// tags. Both methods must change together.
void CFriend::LoadFromFile(CFileDataIO& file)
{
	m_userHash = file.ReadHash();
	m_destination = file.ReadAddress();
	m_lastSeen = file.ReadUInt32();
	m_lastChatted = file.ReadUInt32();
	// The whole tag list is read before the search, so the stream stands at the next record even
	// though the loop stops at the first name.
	const TagList tags(file, true);
	for (const CTag& tag : tags) {
		if (tag.GetNameID() == FF_NAME) {
			m_name = tag.GetString();
			// A name is display text: it ends at a NUL, as it is stored.
			const size_t end = m_name.find(wxT('\0'));
			if (end != wxString::npos) {
				m_name.erase(end);
			}
			break;
		}
	}
}

void CFriend::WriteToFile(CFileDataIO& file) const
{
	file.WriteHash(m_userHash);
	file.WriteAddress(m_destination);
	file.WriteUInt32(m_lastSeen);
	file.WriteUInt32(m_lastChatted);
	TagList tags;
	if (!m_name.IsEmpty()) {
		// Written twice, as every reader of the file expects.
		tags.push_back(CTag(FF_NAME, m_name, STRING_UTF8));
		tags.push_back(CTag(FF_NAME, m_name, STRING_UTF8));
	}
	tags.WriteTo(file);
}

// ---- CFriendList

CFriendList::CFriendList(const wxString& folder) : m_folder(folder) {}

CFriendList::~CFriendList()
{
	// Must come before Clear, or an empty list would be written.
	SaveList();
	Clear();
}

void CFriendList::Clear()
{
	// Deleting a record lets go of its client but does not touch m_friends, so the loop stays
	// valid.
	for (CFriend* someFriend : m_friends) {
		delete someFriend;
	}
	m_friends.clear();
}

wxString CFriendList::GetFilePath() const
{
	const wxString folder = !m_folder.IsEmpty() ? m_folder : g_app ? g_app->GetConfigDir() : wxString();
	return JoinPaths(folder, FriendFileName);
}

void CFriendList::LoadFriendFile()
{
	const CFilePath path(GetFilePath());
	// A missing file is no error and is not logged: there are simply no friends yet.
	if (!path.FileExists()) {
		return;
	}
	CFile file;
	if (!file.Open(path, CFile::OPEN_READ)) {
		AddLogLineN(_("Failed to open friend list file 'pxfriends.met' for reading!"));
		return;
	}
	LoadFromStream(file);
}

bool CFriendList::LoadFromStream(CFileDataIO& stream)
{
	try {
		if (stream.ReadUInt8() != FRIEND_FILE_VERSION) {
			return false;
		}
		// Records are appended to those already listed, so a second load would duplicate them.
		// Nothing is reserved from the count, which may be damaged.
		const uint32_t count = stream.ReadUInt32();
		for (uint32_t i = 0; i < count; ++i) {
			// Owned here until fully read, so a record that throws halfway is freed and never
			// listed.
			std::unique_ptr<CFriend> record(new CFriend());
			record->LoadFromFile(stream);
			CFriend* added = record.release();
			m_friends.push_back(added);
			VeskNotify::DispatchWithFriend(VeskNotify::RefreshFriend, added);
		}
		return true;
	} catch (const CInvalidPacket& e) {
		AddLogLineC(wxString(_("Invalid entry in friend list, file may be corrupt: ")) + e.what());
	} catch (const CSafeIOException& e) {
		AddLogLineC(wxString(_("IO error while reading 'pxfriends.met': ")) + e.what());
	}
	return false;
}

void CFriendList::SaveToStream(CFileDataIO& stream) const
{
	stream.WriteUInt8(FRIEND_FILE_VERSION);
	stream.WriteUInt32(static_cast<uint32_t>(m_friends.size()));
	for (const CFriend* someFriend : m_friends) {
		someFriend->WriteToFile(stream);
	}
}

bool CFriendList::SaveList()
{
	// The 5 bytes are the version and the 32-bit count, with 450 allowed for each record: 3
	// friends give 5 + 1350 = 1355.
	CMemFile image(static_cast<uint32_t>(5 + m_friends.size() * 450));
	SaveToStream(image);
	// Written whole under a temporary name and moved into place by the
	// close, so a failed save leaves the previous list as it was.
	CFile file;
	if (!file.Open(CFilePath(GetFilePath()), CFile::OPEN_SAFE_WRITE)) {
		AddLogLineN(_("Failed to open friend list file 'pxfriends.met' for writing!"));
		return false;
	}
	try {
		file.Write(image.GetRawBuffer(), static_cast<uint32_t>(image.GetLength()));
		// Closed explicitly because the move into place happens here and its result is needed;
		// throwing sends a failure through the same logging as a failed write.
		if (!file.Close()) {
			throw CIOFailureException(wxT("the new file could not be committed and moved into place"));
		}
	} catch (const CIOFailureException& e) {
		AddLogLineC(wxString(_("IO failure while saving 'pxfriends.met': ")) + e.what());
		return false;
	}
	return true;
}

// Does not look for an existing record, so the same friend can be added twice; FindFriend is the
// way to check first.
CFriend* CFriendList::AddFriend(const CMD4Digest& hash, const CI2PAddress& destination, const wxString& name)
{
	CFriend* added = new CFriend(hash, destination, name);
	m_friends.push_back(added);
	SaveList();
	VeskNotify::DispatchWithFriend(VeskNotify::RefreshFriend, added);
	return added;
}

CFriend* CFriendList::AddFriendFromClient(const CClientRef& client)
{
	if (!client) {
		return nullptr;
	}
	if (client->GetFriend()) {
		return client->GetFriend();
	}
	// The constructor links the client, and LinkClient sends the refresh, so none follows here as
	// it does in AddFriend.
	CFriend* added = new CFriend(client);
	m_friends.push_back(added);
	SaveList();
	return added;
}

bool CFriendList::IsListed(const CFriend* someFriend) const
{
	// Compares pointers without following them, so a pointer to a deleted record may be passed.
	return someFriend && std::find(m_friends.begin(), m_friends.end(), someFriend) != m_friends.end();
}

void CFriendList::RemoveFriend(CFriend* someFriend)
{
	if (!IsListed(someFriend)) {
		return;
	}
	// Unlinking comes first, while the record is still listed and can be refreshed. The save has
	// to follow the erase, or the friend would be back after the next load.
	someFriend->UnlinkClient(true);
	m_friends.erase(std::remove(m_friends.begin(), m_friends.end(), someFriend), m_friends.end());
	SaveList();
	// The record goes now; a GUI row finds it by its id only.
	const uint32_t id = someFriend->GetECID();
	delete someFriend;
	VeskNotify::DispatchWithNumber(VeskNotify::ForgetFriend, id);
}

CFriend* CFriendList::FindFriend(const CMD4Digest& hash, const CI2PAddress& destination)
{
	// The first match in list order wins. When both sides have a hash, it alone decides: a record
	// with hash A is not found for hash B, even at the same destination.
	for (CFriend* someFriend : m_friends) {
		if (hash.IsEmpty() || !someFriend->HasHash()) {
			// A destination matches in full, never by its 32-bit code alone.
			if (IsSameDestination(someFriend->GetDestination(), destination)) {
				if (!hash.IsEmpty() && !someFriend->HasHash()) {
					someFriend->SetUserHash(hash);
					SaveList();
				}
				return someFriend;
			}
		} else if (someFriend->GetUserHash() == hash) {
			return someFriend;
		}
	}
	return nullptr;
}

CFriend* CFriendList::FindByECID(uint32_t ecid) const
{
	for (CFriend* someFriend : m_friends) {
		if (someFriend->GetECID() == ecid) {
			return someFriend;
		}
	}
	return nullptr;
}

CClientRef CFriendList::ClientFor(CFriend& someFriend)
{
	if (someFriend.HasClient()) {
		return someFriend.GetLinkedClient();
	}
	// A new client for the friend's destination; it links itself to the
	// record it is made for.
	CClientRef client(new CPeerClient(someFriend.GetDestination(), CI2PAddress(), nullptr, 1));
	client->SetUserName(someFriend.GetName());
	// Without a client list the client is kept by the local reference and the record's link.
	if (CClientList* list = g_app ? g_app->clientList : nullptr) {
		list->AddClient(client.Get());
	}
	someFriend.LinkClient(client);
	return client;
}

void CFriendList::RequestSharedFiles(CFriend* someFriend)
{
	if (!IsListed(someFriend)) {
		return;
	}
	const CClientRef client = ClientFor(*someFriend);
	client->AskForSharedFiles();
}

CClientRef CFriendList::StartChatSession(CFriend* someFriend)
{
	// Null is logged as an error, while an unlisted friend just yields an empty reference.
	if (!someFriend) {
		AddLogLineC(wxT("CRITICAL - no client on StartChatSession"));
		return CClientRef();
	}
	if (!IsListed(someFriend)) {
		return CClientRef();
	}
	return ClientFor(*someFriend);
}

void CFriendList::AssignFriendSlot(CFriend* someFriend, bool value)
{
	// The slot lives in the client, not in the record, so a friend without a client cannot be
	// given it.
	if (!IsListed(someFriend) || !someFriend->HasClient()) {
		return;
	}
	// Clearing all clients first keeps the slot with one holder at most. It also means that a call
	// with false leaves no holder, even if another friend had the slot.
	for (CFriend* other : m_friends) {
		if (other->HasClient()) {
			other->GetLinkedClient()->SetFriendSlot(false);
		}
	}
	someFriend->GetLinkedClient()->SetFriendSlot(value);
	ResortUploadQueue();
}
