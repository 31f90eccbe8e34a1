/*
 * Starts searches, paces the rounds of a global search and stores what comes back. StartSearch
 * packs the criteria into a prefix expression and hands it to the connected server or to Kademlia.
 * For a global search it also keeps a copy, which OnGlobalSearchTick sends to one further server
 * per round once OnLocalSearchFinished has started the timer. Server answers, datagrams, Kademlia
 * hits and browsed clients' lists all end in AddResult, which filters them and files them by
 * search id, merging equal hash and size. A negative m_currentSearchId or m_datagramSearchId means
 * that none is set, and all network access goes through m_network.
 */
#include "servers/SearchList.h"

#include "app/App.h"
#include "app/Notify.h"
#include "app/StatTree.h"
#include "app/Statistics.h"
#include "base/Exceptions.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/KadId128.h"
#include "kademlia/Kademlia.h"
#include "kademlia/SearchExpression.h"
#include "kademlia/Search.h"
#include "kademlia/SearchManager.h"
#include "net/Packet.h"
#include "peers/PeerClient.h"
#include "servers/SearchExpressionParser.h"
#include "servers/Server.h"
#include "servers/ServerClock.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"
#include "servers/ServerSearchReceiver.h"
#include "servers/ServerCounts.h"

#include <wx/intl.h>

#include <cstring>
#include <functional>

namespace {

// Counts a packet sent to a server in the overhead statistics.
void CountServerOverhead(const CProtocolPacket& packet)
{
	ServerCounts::CountSent(packet.GetPacketSize());
}

// Opcodes of the search requests (protocol OP_EDONKEYPROT).
constexpr uint8_t OP_SEARCHREQUEST = 0x0C;
constexpr uint8_t OP_GLOBSEARCHREQ = 0x98;
constexpr uint8_t OP_GLOBSEARCHREQ2 = 0x92;
constexpr uint8_t OP_GLOBSEARCHREQ3 = 0x90;

// Tag ids of the search conditions.
constexpr uint8_t SEARCH_TAG_FILESIZE = 0x24;
constexpr uint8_t SEARCH_TAG_FILETYPE = 0x25;
constexpr uint8_t SEARCH_TAG_FILEFORMAT = 0x26;
constexpr uint8_t SEARCH_TAG_SOURCES = 0x35;

// Results larger than this are no file of the network.
constexpr uint64_t MAX_RESULT_SIZE = 1ULL << 38;

// Search ids of browsed clients' lists: far above the ids the Kademlia
// search manager counts up from 1 and below the ones it keeps as given.
constexpr uint32_t FIRST_CLIENT_LIST_ID = 0xC0000000u;

// Period of the datagram rounds of a global search.
constexpr uint64_t GLOBAL_SEARCH_PERIOD_MS = 750;

// The node's own server connection, server list and Kademlia.
class NodeSearchNetwork : public ISearchNetwork {
public:
	// The server list may still refer to the observer, so it is detached before the member goes
	// away.
	~NodeSearchNetwork() override { m_queue.Detach(); }

	// The rounds run on the server clock, polled by the core tick.
	bool StartGlobalSearchTimer() override
	{
		m_timerRunning = true;
		// The first round comes one full period after the start, not at once.
		m_nextRound = GetServerTicks() + GLOBAL_SEARCH_PERIOD_MS;
		return true;
	}
	void StopGlobalSearchTimer() override { m_timerRunning = false; }
	bool IsGlobalSearchTimerDue() override
	{
		if (!m_timerRunning) {
			return false;
		}
		const uint64_t now = GetServerTicks();
		if (now < m_nextRound) {
			return false;
		}
		// Counted from now and not from the time that was due, so a late poll is not followed by a
		// burst of rounds. Asking therefore also schedules the next round.
		m_nextRound = now + GLOBAL_SEARCH_PERIOD_MS;
		return true;
	}

	bool IsServerQueueAttached() override { return m_queue.IsAttached(); }
	void AttachServerQueue() override
	{
		// A queue that is already attached is left alone, so a repeated call does not disturb a
		// pass that is under way.
		if (g_app && g_app->serverList && !m_queue.IsAttached()) {
			g_app->serverList->AttachObserver(&m_queue);
		}
	}
	void DetachServerQueue() override { m_queue.Detach(); }
	bool TakeNextServer(SearchServer& server) override
	{
		const CServer* next = m_queue.TakeNext();
		if (next == nullptr) {
			return false;
		}
		server.destination = next->GetConnectDestination();
		server.udpFlags = next->udpFlags;
		return true;
	}
	size_t GetServerQueueSize() override { return m_queue.GetRemainingCount(); }
	size_t GetServerCount() override { return g_app && g_app->serverList ? g_app->serverList->GetServerCount() : 0; }
	CI2PAddress GetConnectedServerDest() override
	{
		const CServer* current = g_app && g_app->serverConnection && g_app->serverConnection->IsConnected()
			? g_app->serverConnection->GetCurrentServer()
			: nullptr;
		return current ? current->GetConnectDestination() : CI2PAddress();
	}
	void SendServerDatagram(std::unique_ptr<CProtocolPacket> packet, const CI2PAddress& destination) override
	{
		// The list's own record: the datagram socket keeps the server's
		// datagram key and challenge there.
		CServer* server = g_app && g_app->serverList ? g_app->serverList->GetServerByUDPDestination(destination) : nullptr;
		// The packet is released only when there is a server to send it to. For a server that has
		// left the list, the unique_ptr deletes it.
		if (server && g_app->serverConnection) {
			g_app->serverConnection->SendUDPPacket(packet.release(), server, true);
		}
	}

	bool IsServerConnected() override { return g_app && g_app->IsServerConnected(); }
	bool IsKademliaRunning() override { return CKademlia::IsRunning(); }
	void SendServerPacket(std::unique_ptr<CProtocolPacket> packet) override
	{
		if (g_app && g_app->serverConnection) {
			g_app->serverConnection->SendSearchRequest(packet.release());
		}
	}
	uint32_t StartKadKeywordSearch(const wxString& text, const CMemFile& terms, uint32_t searchId) override
	{
		const uint8_t* bytes = terms.GetRawBuffer();
		// The terms are copied into a vector. With a null buffer both ends of the range are null,
		// which gives an empty vector whatever the length says.
		const std::vector<uint8_t> copy(bytes, bytes ? bytes + terms.GetLength() : bytes);
		return CSearchManager::PrepareFindKeywords(text, copy, searchId)->GetSearchID();
	}
	void StopKadSearch(uint32_t searchId, bool delayed) override { CSearchManager::StopSearchById(searchId, delayed); }

private:
	CQueueObserver<CServer*> m_queue;
	bool m_timerRunning = false;
	// On the scale of GetServerTicks, and meaningful only while m_timerRunning is set.
	uint64_t m_nextRound = 0;
};

// Writes the terms of a packed request in one of the two forms.
class TermWriter {
public:
	TermWriter(CMemFile& out, CSearchList::RequestForm form) : m_out(out), m_kad(form == CSearchList::KadRequest) {}

	// Operators are written in prefix order: the marker byte 0x00, then the code, 0 for AND, 1 for
	// OR and 2 for NOT. Each one has to be followed by exactly two operands, which may be
	// operators themselves.
	void Operator(uint8_t op)
	{
		m_out.WriteUInt8(0x00);
		m_out.WriteUInt8(op);
	}
	void And() { Operator(0x00); }

	void String(const wxString& text)
	{
		m_out.WriteUInt8(0x01);
		m_out.WriteString(text, STRING_UTF8, 2);
	}

	void FileType(const wxString& type)
	{
		m_out.WriteUInt8(0x02);
		// The two forms differ in how the tag is named after the value: the server form puts a
		// 16-bit 1 before the one-byte id, the Kademlia form writes the id alone.
		if (m_kad) {
			m_out.WriteString(type, STRING_UTF8, 2);
			m_out.WriteUInt8(SEARCH_TAG_FILETYPE);
		} else {
			m_out.WriteString(type, STRING_LATIN1, 2);
			m_out.WriteUInt16(1);
			m_out.WriteUInt8(SEARCH_TAG_FILETYPE);
		}
	}

	void Extension(const wxString& extension)
	{
		m_out.WriteUInt8(0x02);
		m_out.WriteString(extension, STRING_UTF8, 2);
		if (!m_kad) {
			m_out.WriteUInt16(1);
		}
		m_out.WriteUInt8(SEARCH_TAG_FILEFORMAT);
	}

	// minimum: at least value; otherwise at most value.
	void Numeric(bool minimum, uint8_t tagId, uint64_t value)
	{
		if (m_kad) {
			// The Kademlia form uses the narrower width that fits: 734003200 goes out in 32 bits,
			// while 5368709120 is above 4294967295 and takes 64.
			const bool small = value <= 0xFFFFFFFFu;
			m_out.WriteUInt8(small ? Kademlia::SEARCH_KIND_NUMERIC32 : Kademlia::SEARCH_KIND_NUMERIC64);
			if (small) {
				m_out.WriteUInt32(static_cast<uint32_t>(value));
			} else {
				m_out.WriteUInt64(value);
			}
			m_out.WriteUInt8(minimum ? Kademlia::SEARCH_CMP_GREATER_EQUAL : Kademlia::SEARCH_CMP_LESS_EQUAL);
			m_out.WriteUInt8(tagId);
		} else {
			m_out.WriteUInt8(0x03);
			// In the server form 1 stands for the minimum and 2 for the maximum.
			m_out.WriteUInt8(minimum ? 1 : 2);
			CTag(tagId, value, 64).WriteTo(m_out, STRING_UTF8);
		}
	}

	// Writes one token of the parsed query. The tokens are already in prefix order, so writing
	// them one after another gives a valid expression.
	void Token(const wxString& token)
	{
		if (token == SearchExpressionParser::OperatorAnd()) {
			Operator(0x00);
		} else if (token == SearchExpressionParser::OperatorOr()) {
			Operator(0x01);
		} else if (token == SearchExpressionParser::OperatorNot()) {
			Operator(0x02);
		} else {
			String(token);
		}
	}

private:
	CMemFile& m_out;
	bool m_kad;
};

// A read-only view of a received buffer; an empty one for none.
CMemFile BufferView(const uint8_t* buffer, uint32_t length)
{
	// Static, so that its address stays valid for the view that is returned. A null buffer gets
	// length 0 even if the caller passed another length.
	static const uint8_t none = 0;
	return buffer ? CMemFile(buffer, length) : CMemFile(&none, 0);
}

// Evaluates the prefix token list from pos against the words of a name.
bool MatchTokens(const std::vector<wxString>& tokens, size_t& pos, const std::vector<wxString>& nameWords)
{
	if (pos >= tokens.size()) {
		return false;
	}
	const wxString& token = tokens[pos++];
	const bool isAnd = token == SearchExpressionParser::OperatorAnd();
	const bool isOr = token == SearchExpressionParser::OperatorOr();
	const bool isNot = token == SearchExpressionParser::OperatorNot();
	if (isAnd || isOr || isNot) {
		// Both sides are evaluated before they are combined. Short-circuiting would leave pos in
		// the middle of the right operand and the following tokens would be misread.
		const bool left = MatchTokens(tokens, pos, nameWords);
		const bool right = MatchTokens(tokens, pos, nameWords);
		if (isAnd) {
			return left && right;
		}
		if (isOr) {
			return left || right;
		}
		return left && !right;
	}
	// Every word of the term must be in the name; a word the term holds
	// twice must be there twice.
	std::vector<wxString> words;
	CSearchManager::SplitKeywords(words, token, true);
	// A copy, because every matched word is taken out of it. Only the presence of the words
	// counts, not their order or whether they stand together.
	std::vector<wxString> left = nameWords;
	for (const wxString& word : words) {
		std::vector<wxString>::iterator it = std::find(left.begin(), left.end(), word);
		if (it == left.end()) {
			return false;
		}
		left.erase(it);
	}
	return true;
}

// The terms of a prefix token list every match holds: reached from the
// root through AND and the left side of NOT only.
void CollectRequiredTerms(const std::vector<wxString>& tokens, size_t& pos, bool required, wxString& text)
{
	if (pos >= tokens.size()) {
		return;
	}
	const wxString& token = tokens[pos++];
	const bool isAnd = token == SearchExpressionParser::OperatorAnd();
	const bool isOr = token == SearchExpressionParser::OperatorOr();
	const bool isNot = token == SearchExpressionParser::OperatorNot();
	if (isAnd || isOr || isNot) {
		CollectRequiredTerms(tokens, pos, required && !isOr, text);
		CollectRequiredTerms(tokens, pos, required && isAnd, text);
		return;
	}
	if (required) {
		text += (text.empty() ? wxT("") : wxT(" ")) + token;
	}
}

// The words a Kademlia keyword search asks for: the required terms of the
// parsed expression (the first of them is the keyword searched); without
// any (an OR at the top), the first term. Never the raw text, whose
// operators and excluded words no hit holds.
wxString KadSearchText(const std::vector<wxString>& tokens, const wxString& query)
{
	wxString text;
	size_t pos = 0;
	CollectRequiredTerms(tokens, pos, true, text);
	// With OR a b no term is required, so "a" is used. The raw query is returned only when the
	// list holds no term at all.
	if (text.empty()) {
		for (const wxString& token : tokens) {
			if (!SearchExpressionParser::IsOperator(token)) {
				return token;
			}
		}
		return query;
	}
	return text;
}

} // namespace

size_t CSearchList::ResultKeyHash::operator()(const ResultKey& key) const
{
	// The first eight bytes of the file hash serve as the base, copied with memcpy so that
	// alignment does not matter. The size is multiplied before the XOR, which spreads small
	// differences in size into the higher bits.
	uint64_t value;
	std::memcpy(&value, key.hash.GetHash(), sizeof(value));
	return std::hash<uint64_t>()(value ^ (key.size * 0x9E3779B97F4A7C15ULL));
}

// A network passed in stays the caller's and has to outlive this object, because the destructor
// still uses it. Members are initialized in the order of their declaration, so m_ownNetwork has to
// be declared before m_network.
CSearchList::CSearchList(ISearchNetwork* network)
	: m_ownNetwork(network ? nullptr : new NodeSearchNetwork),
	  m_network(network ? network : m_ownNetwork.get()),
	  m_nextClientListId(FIRST_CLIENT_LIST_ID)
{
	SetSearchResultUpdates(this);
	VeskNotify::SetSearchHooks(this);
	SetServerSearchReceiver(this);
}

CSearchList::~CSearchList()
{
	// A receiver that has since been registered by someone else stays in place.
	if (GetServerSearchReceiver() == this) {
		SetServerSearchReceiver(nullptr);
	}
	VeskNotify::SetSearchHooks(nullptr);
	ClearSearchResultUpdates(this);
	StopSearch(false);
	// DeleteSearchResults erases the entry it is given, which is what ends this loop.
	while (!m_results.empty()) {
		DeleteSearchResults(m_results.begin()->first);
	}
}

// ---- packing

std::unique_ptr<CMemFile> CSearchList::PackSearchRequest(const SearchCriteria& criteria, bool& largeFiles,
	RequestForm form, std::vector<wxString>& errors, std::vector<wxString>* tokensOut)
{
	// Joins the query and the extra conditions with AND in prefix form, where n operands need n -
	// 1 operators. Returns null with errors filled when the query cannot be parsed. A query of at
	// most one token interleaves the ANDs with the terms; a longer one writes all the ANDs first.
	const bool hasType = !criteria.fileType.empty();
	const bool hasExtension = !criteria.fileExtension.empty();
	const size_t extras = size_t(hasType) + size_t(criteria.sizeMin != 0) + size_t(criteria.sizeMax != 0)
		+ size_t(criteria.sourcesMin != 0) + size_t(hasExtension);

	wxString convertedType = criteria.fileType;
	// Both types are asked for as "Pro". StartSearch keeps the original word as its filter, so
	// AddResult narrows the answers down again by file name.
	if (convertedType == wxT("Arc") || convertedType == wxT("Iso")) {
		convertedType = wxT("Pro");
	}

	std::unique_ptr<CMemFile> data(new CMemFile(100));
	SearchExpressionParser::Outcome outcome = SearchExpressionParser::Parse(criteria.query);
	errors = outcome.errors;
	if (!errors.empty()) {
		for (size_t i = 0; i < errors.size(); ++i) {
			theLogger.LogLine(LOGCAT_NONE, false,
				wxString::Format(wxT("Error %u: %s\n"), unsigned(i), errors[i]), true, true);
		}
		return nullptr;
	}
	// A parser failure that came without a message still needs one, as StartSearch shows the user
	// the contents of errors.
	if (outcome.code != 0) {
		errors.push_back(wxString::Format(wxT("Undefined error %i on search expression"), outcome.code));
		return nullptr;
	}
	const std::vector<wxString>& tokens = outcome.tokens;
	if (tokensOut) {
		*tokensOut = tokens;
	}

	const size_t total = extras + tokens.size();
	largeFiles = false;
	TermWriter out(*data, form);
	// The Kademlia side compares the type with the words files are
	// published under, so it always gets the converted word.
	const wxString& expressionType = form == KadRequest ? convertedType : criteria.fileType;

	size_t i = 0;
	if (tokens.size() <= 1) {
		if (!tokens.empty()) {
			i = 1;
			if (total > 1) {
				out.And();
			}
			out.String(tokens.front());
		}
		// Puts an AND before every term but the last, which is why i is raised before it is
		// compared. The word "song" with a type and a minimum size makes total 3 and writes AND
		// song AND type size.
		auto term = [&](const std::function<void()>& write) {
			++i;
			if (i < total) {
				out.And();
			}
			write();
		};
		if (hasType) {
			term([&] { out.FileType(convertedType); });
		}
		if (criteria.sizeMin) {
			term([&] { out.Numeric(true, SEARCH_TAG_FILESIZE, criteria.sizeMin); });
		}
		if (criteria.sizeMax) {
			term([&] { out.Numeric(false, SEARCH_TAG_FILESIZE, criteria.sizeMax); });
		}
		if (criteria.sourcesMin) {
			term([&] { out.Numeric(true, SEARCH_TAG_SOURCES, criteria.sourcesMin); });
		}
		if (hasExtension) {
			if (i + 1 < total) {
				out.And();
			}
			out.Extension(criteria.fileExtension);
		}
	} else {
		// The query is an expression of several tokens here, so one AND per condition goes in
		// front of it and the conditions follow behind. OR a b with a type and a minimum size
		// becomes AND AND OR a b type size, read as ((a OR b) AND type) AND size. With at least
		// two tokens in total, i stays below it and no condition loses its AND.
		if (hasExtension) {
			i = 1;
			if (total > 1) {
				out.And();
			}
		}
		for (bool present : {criteria.sourcesMin != 0, criteria.sizeMax != 0, criteria.sizeMin != 0}) {
			if (present) {
				++i;
				if (i < total) {
					out.And();
				}
			}
		}
		if (hasType && i + 1 < total) {
			out.And();
		}
		for (const wxString& token : tokens) {
			out.Token(token);
		}
		if (hasType) {
			out.FileType(expressionType);
		}
		if (criteria.sizeMin) {
			out.Numeric(true, SEARCH_TAG_FILESIZE, criteria.sizeMin);
		}
		if (criteria.sizeMax) {
			out.Numeric(false, SEARCH_TAG_FILESIZE, criteria.sizeMax);
		}
		if (criteria.sourcesMin) {
			out.Numeric(true, SEARCH_TAG_SOURCES, criteria.sourcesMin);
		}
		if (hasExtension) {
			out.Extension(criteria.fileExtension);
		}
	}
	return data;
}

// ---- starting and stopping

wxString CSearchList::StartSearch(uint32_t& searchId, SearchType type, const SearchCriteria& criteria)
{
	if (type == KadSearch) {
		if (!m_network->IsKademliaRunning()) {
			return _("Kad search can't be done if Kad is not running");
		}
	} else if (!m_network->IsServerConnected()) {
		return _("eD2k search can't be done if eD2k is not connected");
	}

	// With these two AddResult keeps every type; any other word has to equal the type derived from
	// the result's file name.
	if (criteria.fileType == wxT("Pro") || criteria.fileType.CmpNoCase(wxT("Any")) == 0) {
		m_resultTypeFilter.clear();
	} else {
		m_resultTypeFilter = criteria.fileType;
	}

	bool largeFiles = false;
	std::vector<wxString> errors;
	std::vector<wxString> tokens;
	std::unique_ptr<CMemFile> payload = PackSearchRequest(
		criteria, largeFiles, type == KadSearch ? KadRequest : ServerRequest, errors, &tokens);
	// Returning here leaves the type and the ids of the previous search as they were.
	if (!payload) {
		wxString text;
		for (const wxString& error : errors) {
			text += error + wxT("\n");
		}
		return text;
	}

	m_searchType = type;
	// Late datagram answers of an earlier global search are no longer taken.
	m_askedServers.clear();
	// Kept apart from m_currentSearchId, which StopSearch resets. Datagram answers that come in
	// after the last round can still be filed under their search this way.
	m_datagramSearchId = type == GlobalSearch ? searchId : -1;
	if (type == KadSearch) {
		try {
			// This id is used again from one search to the next, so a Kademlia search still
			// running under it is stopped first.
			if (searchId == 0xFFFFFFFF) {
				m_network->StopKadSearch(0xFFFFFFFF, false);
			}
			searchId = m_network->StartKadKeywordSearch(KadSearchText(tokens, criteria.query), *payload, searchId);
		} catch (const wxString& error) {
			AddLogLineC(error);
			return _("Unexpected error while attempting Kad search: ") + error;
		}
		m_currentSearchId = searchId;
		m_kadFinished = false;
		// The tokens stay until DeleteSearchResults, so hits that arrive after the search was
		// stopped are still accepted and matched.
		m_kadSearches[searchId] = tokens;
		return wxString();
	}

	m_currentSearchId = searchId;
	m_running = true;
	std::unique_ptr<CProtocolPacket> packet(new CProtocolPacket(*payload, OP_EDONKEYPROT, OP_SEARCHREQUEST));
	CountServerOverhead(*packet);
	if (type == GlobalSearch) {
		// The copy has to be made before packet is moved away below. It serves as the template for
		// the datagram of every server asked later.
		m_globalPacket.reset(new CProtocolPacket(*packet));
		m_globalPacket->SetOpCode(OP_GLOBSEARCHREQ);
		m_largeFiles = largeFiles;
	}
	if (m_network->IsServerConnected()) {
		m_network->SendServerPacket(std::move(packet));
	}
	return wxString();
}

// Ends the activity but keeps the results, which DeleteSearchResults removes. With globalOnly set,
// a Kademlia search keeps running.
void CSearchList::StopSearch(bool globalOnly)
{
	if (m_searchType == GlobalSearch) {
		m_currentSearchId = -1;
		m_globalPacket.reset();
		m_running = false;
		m_network->StopGlobalSearchTimer();
		VeskNotify::ShowSearchProgress(0xFFFF);
	} else if (m_searchType == KadSearch && !globalOnly) {
		if (m_currentSearchId >= 0) {
			m_network->StopKadSearch(static_cast<uint32_t>(m_currentSearchId), false);
		}
		m_currentSearchId = -1;
	}
}

void CSearchList::OnServerConnectionLost()
{
	// A Kademlia search does not depend on the server connection and goes on.
	const bool serverSearch = m_searchType != KadSearch && (m_running || m_globalPacket);
	if (!serverSearch) {
		return;
	}
	// Remembered before the reset, because the notice below has to name the search that was cut
	// off.
	const int64_t cut = m_currentSearchId;
	m_currentSearchId = -1;
	m_globalPacket.reset();
	m_running = false;
	m_network->StopGlobalSearchTimer();
	m_network->DetachServerQueue();
	if (cut >= 0) {
		VeskNotify::SearchInterrupted(static_cast<uint32_t>(cut));
	}
	VeskNotify::ShowSearchProgress(0xFFFF);
}

uint32_t CSearchList::NextSearchId()
{
	uint32_t id = CSearchManager::NextSearchId();
	// 0 belongs to no search; the ids from 0xFFFFFF00 on are the remote
	// front-ends' and the Kademlia search manager keeps them as given.
	while (id == 0 || (id & 0xFFFFFF00u) == 0xFFFFFF00u) {
		id = CSearchManager::NextSearchId();
	}
	return id;
}

void CSearchList::OnLocalSearchFinished()
{
	// For a global search the connected server's answer is only the first step, so m_running stays
	// set and no end is reported. If the packet is gone, the search was stopped in the meantime
	// and no rounds follow.
	if (m_searchType == GlobalSearch) {
		if (m_globalPacket) {
			// Detaching makes the first tick attach the queue anew, so a pass left over from an
			// earlier search is not continued.
			m_network->DetachServerQueue();
			if (!m_network->StartGlobalSearchTimer()) {
				// Nothing to run the rounds: the search ends here.
				StopSearch(true);
			}
		}
		return;
	}
	m_running = false;
	VeskNotify::SearchFinished();
}

std::unique_ptr<CProtocolPacket> CSearchList::MakeGlobalSearchDatagram(const CProtocolPacket& request, uint32_t udpFlags)
{
	// The form depends on the server's flags: both give OP_GLOBSEARCHREQ3, SRV_UDPFLG_EXT_GETFILES
	// alone gives OP_GLOBSEARCHREQ2, and everything else, including SRV_UDPFLG_LARGEFILES alone,
	// gives OP_GLOBSEARCHREQ. Only the first changes the payload, by putting a 32-bit 1 and one
	// tag before the terms.
	if ((udpFlags & SRV_UDPFLG_EXT_GETFILES) && (udpFlags & SRV_UDPFLG_LARGEFILES)) {
		CMemFile data(50);
		data.WriteUInt32(1);
		CTag(0x0E, uint64_t(1), 64).WriteTo(data, STRING_UTF8);
		if (request.GetPacketSize()) {
			data.Write(request.GetPayload(), request.GetPacketSize());
		}
		return std::unique_ptr<CProtocolPacket>(new CProtocolPacket(data, OP_EDONKEYPROT, OP_GLOBSEARCHREQ3));
	}
	std::unique_ptr<CProtocolPacket> packet(new CProtocolPacket(request));
	packet->SetOpCode((udpFlags & SRV_UDPFLG_EXT_GETFILES) ? OP_GLOBSEARCHREQ2 : OP_GLOBSEARCHREQ);
	return packet;
}

// One round: sends at most one datagram and returns. The search ends when the server connection is
// gone or the queue has run out.
void CSearchList::OnGlobalSearchTick()
{
	if (!m_globalPacket) {
		return;
	}
	if (!m_network->IsServerQueueAttached()) {
		m_network->AttachServerQueue();
	}
	if (!m_network->IsServerConnected()) {
		StopSearch(true);
		return;
	}
	const CI2PAddress connected = m_network->GetConnectedServerDest();
	SearchServer server;
	while (m_network->TakeNextServer(server)) {
		// The connected server already got the request from StartSearch. Skipping it does not use
		// up the round, as the loop goes on to the next server.
		if (server.destination.IsSameDestinationAs(connected)) {
			continue;
		}
		std::unique_ptr<CProtocolPacket> packet = MakeGlobalSearchDatagram(*m_globalPacket, server.udpFlags);
		const wxChar* name = packet->GetOpCode() == OP_GLOBSEARCHREQ3 ? wxT("OP_GLOBSEARCHREQ3")
			: packet->GetOpCode() == OP_GLOBSEARCHREQ2 ? wxT("OP_GLOBSEARCHREQ2")
								   : wxT("OP_GLOBSEARCHREQ");
		AddDebugLogLineN(LOGCAT_SERVER_UDP,
			wxString(wxT("Sending ")) + name + wxT(" to server ") + server.destination.GetShortHexText());
		CountServerOverhead(*packet);
		// Noted before sending, so that an answer finds its server on the list that
		// ExpectsDatagramAnswerFrom checks.
		m_askedServers.push_back(server.destination);
		m_network->SendServerDatagram(std::move(packet), server.destination);
		VeskNotify::ShowSearchProgress(GetSearchProgress());
		return;
	}
	// Every queued server has been taken. StopSearch leaves m_datagramSearchId and m_askedServers
	// alone, so answers still on their way are accepted.
	StopSearch(true);
}

void CSearchList::ProcessGlobalSearchTimer()
{
	// The check itself moves the due time on, so it should be made once per poll.
	if (m_network->IsGlobalSearchTimerDue()) {
		OnGlobalSearchTick();
	}
}

uint32_t CSearchList::GetSearchProgress() const
{
	// A finished Kademlia search reports 0xFFFE; one still going reports 0, as does a server
	// search that is not running.
	if (m_searchType == KadSearch || !m_running) {
		return m_searchType == KadSearch && m_kadFinished ? 0xFFFE : 0;
	}
	if (m_searchType == GlobalSearch) {
		const size_t servers = m_network->GetServerCount();
		if (servers == 0) {
			// No server to ask: nothing is left.
			return 100;
		}
		// With 3 of 8 servers left this gives 100 - 37 = 63. The queue size is capped at the
		// server count, because a larger value would take the unsigned subtraction below zero.
		const size_t left = std::min(m_network->GetServerQueueSize(), servers);
		return static_cast<uint32_t>(100 - left * 100 / servers);
	}
	return 0xFFFF;
}

// ---- results

bool CSearchList::GetServerSearchId(uint32_t& searchId) const
{
	// Answers over the server connection carry no search id here, so they belong to the current
	// search, and to none once it was stopped or a Kademlia search has taken its place.
	if (m_searchType == KadSearch || m_currentSearchId < 0) {
		return false;
	}
	searchId = static_cast<uint32_t>(m_currentSearchId);
	return true;
}

// Entries are added one at a time. If a later one is cut short or has no name, the exception
// leaves through here and the results already added stay.
void CSearchList::ReadResultEntries(CFileDataIO& data, uint32_t searchId, const CI2PAddress& serverDest,
	bool clientList, const CPeerClient* client, const wxString& directory)
{
	const uint32_t count = data.ReadUInt32();
	for (uint32_t i = 0; i < count; ++i) {
		std::unique_ptr<CSearchFile> file(new CSearchFile(directory, data, searchId, serverDest, false));
		if (client) {
			// In a browsed client's list, that client is the source, whatever destination the
			// entry carried.
			file->SetClientDest(client->GetTCPDestination());
		}
		AddResult(std::move(file), clientList);
	}
}

void CSearchList::ReadServerSearchAnswer(const uint8_t* buffer, uint32_t length, const CI2PAddress& serverDest)
{
	uint32_t searchId;
	if (!GetServerSearchId(searchId)) {
		AddDebugLogLineN(LOGCAT_SEARCHING, wxT("Dropped a server's search answer: no search is running"));
		return;
	}
	CMemFile data = BufferView(buffer, length);
	ReadResultEntries(data, searchId, serverDest, false, nullptr, wxString());
}

bool CSearchList::ExpectsDatagramAnswerFrom(const CI2PAddress& server) const
{
	// Only the servers asked by the latest global search qualify, and none do after its results
	// were deleted.
	if (m_datagramSearchId < 0) {
		return false;
	}
	for (const CI2PAddress& asked : m_askedServers) {
		if (asked.IsSameDestinationAs(server)) {
			return true;
		}
	}
	return false;
}

void CSearchList::ReadServerDatagramAnswer(CFileDataIO& data, const CI2PAddress& serverDest)
{
	// The entry is read even when it is dropped, so that the rest of the
	// datagram stays readable.
	std::unique_ptr<CSearchFile> file(new CSearchFile(wxString(), data, 0, serverDest, false));
	if (!ExpectsDatagramAnswerFrom(serverDest)) {
		AddDebugLogLineN(LOGCAT_SEARCHING, wxT("Dropped a server's search result: the server was not asked"));
		return;
	}
	// The entry was read with the placeholder id 0. The real id has to be set before AddResult,
	// which files by it.
	file->SetSearchID(static_cast<uint32_t>(m_datagramSearchId));
	AddResult(std::move(file), false);
}

void CSearchList::AddKadKeywordResult(const CKadId128& fileId, const wxString& name, uint32_t searchId,
	uint64_t size, const wxString& type, uint32_t publishInfo, const TagList& tags)
{
	// Hits for a search whose results were deleted end here; AddResult would otherwise create a
	// new entry for them.
	if (!m_kadSearches.count(searchId)) {
		AddDebugLogLineN(LOGCAT_SEARCHING,
			wxString::Format(wxT("Dropped a Kademlia result for search %u: no such search"), searchId));
		return;
	}
	uint8_t hashBytes[16];
	fileId.WriteBigEndian(hashBytes);
	TagList all(tags);
	// The constructor takes name and size from the tags alone, so both are added to a copy of the
	// list.
	all.emplace_back(TAG_FILENAME, name, STRING_UTF8);
	all.emplace_back(TAG_FILESIZE, size, 64);
	if (!type.empty()) {
		all.emplace_back(SEARCH_TAG_FILETYPE, type);
	}
	std::unique_ptr<CSearchFile> file;
	try {
		file.reset(new CSearchFile(CMD4Digest(hashBytes), all, searchId, true));
	} catch (const CInvalidPacket& e) {
		AddDebugLogLineN(LOGCAT_SEARCHING, wxT("Dropped a Kademlia result: ") + e.what());
		return;
	}
	// Set before AddResult, because merging with an existing result reads the publish info.
	file->SetKadPublishInfo(publishInfo);
	AddResult(std::move(file), false);
}

bool CSearchList::MatchesSearchTokens(const std::vector<wxString>& tokens, const wxString& fileName)
{
	if (tokens.empty()) {
		return true;
	}
	std::vector<wxString> nameWords;
	CSearchManager::SplitKeywords(nameWords, fileName, true);
	size_t pos = 0;
	// The whole list has to be used up. Tokens left over mean that it was no single expression,
	// and that counts as no match.
	return MatchTokens(tokens, pos, nameWords) && pos == tokens.size();
}

bool CSearchList::KadKeywordHitMatches(uint32_t searchId, const wxString& fileName) const
{
	const std::map<uint32_t, std::vector<wxString>>::const_iterator it = m_kadSearches.find(searchId);
	return it != m_kadSearches.end() && MatchesSearchTokens(it->second, fileName);
}

// One client keeps one id, so browsing it again, or another of its directories, adds to the same
// result list.
uint32_t CSearchList::GetClientListSearchId(const CPeerClient& client)
{
	std::map<uint32_t, uint32_t>::iterator it = m_clientListIds.find(client.GetECID());
	if (it != m_clientListIds.end()) {
		return it->second;
	}
	uint32_t id = m_nextClientListId++;
	// Passes over ids that already have results or a Kademlia search, the reserved 0xFFFFFFFF and
	// the current search, so that two lists are not mixed.
	while (m_results.count(id) || m_kadSearches.count(id) || id == 0xFFFFFFFF
		|| (m_currentSearchId >= 0 && id == static_cast<uint32_t>(m_currentSearchId))) {
		id = m_nextClientListId++;
	}
	m_clientListIds[client.GetECID()] = id;
	return id;
}

uint32_t CSearchList::AddClientFileList(
	const uint8_t* buffer, uint32_t length, const CPeerClient* client, const wxString& directory)
{
	if (!client) {
		return 0;
	}
	const uint32_t searchId = GetClientListSearchId(*client);
	// Announced before the entries are read, so that the notices for the single results follow it.
	VeskNotify::ShowClientFileList(client->GetUserName(), searchId);
	CMemFile data = BufferView(buffer, length);
	ReadResultEntries(data, searchId, CI2PAddress::null, true, client, directory);
	if (data.GetLength() - data.GetPosition() == 1) {
		data.ReadUInt8();
	}
	return searchId;
}

// Returns true when the result was filed, whether as a new one or merged into another. On false it
// has been dropped, and it is deleted along with the unique_ptr.
bool CSearchList::AddResult(std::unique_ptr<CSearchFile> file, bool clientList)
{
	if (!file) {
		return false;
	}
	// Log lines are built only when the category is on: results arrive by
	// the thousand.
	const bool logging = theLogger.IsEnabled(LOGCAT_SEARCHING);
	const wxString name = logging ? ShowControlCharacters(file->GetFileName().GetPrintableName()) : wxString();
	// The upper limit itself is allowed: 2^38 is 274877906944 bytes, and one byte more is dropped.
	if (file->GetFileSize() == 0 || file->GetFileSize() > MAX_RESULT_SIZE) {
		if (logging) {
			AddDebugLogLineN(LOGCAT_SEARCHING, wxString::Format(wxT("Dropped result with filesize %llu: %s"),
				static_cast<unsigned long long>(file->GetFileSize()), name));
		}
		return false;
	}
	// The type filter belongs to the last search started, so browsed clients' lists are exempt
	// from it.
	if (!clientList && !m_resultTypeFilter.empty()) {
		const wxString fileType = GetED2KFileTypeText(file->GetFileName());
		if (fileType != m_resultTypeFilter) {
			if (logging) {
				AddDebugLogLineN(LOGCAT_SEARCHING, wxString::Format(wxT("Dropped result type %s != %s, file %s"),
					fileType, m_resultTypeFilter, name));
			}
			return false;
		}
	}

	// The index operator creates the entry when there is none. It comes after the filters, so a
	// dropped result does not leave an empty search behind.
	SearchResults& results = m_results[file->GetSearchID()];
	const ResultKey key{file->GetFileHash(), file->GetFileSize()};
	const std::unordered_map<ResultKey, CSearchFile*, ResultKeyHash>::iterator found = results.first.find(key);
	if (found != results.first.end()) {
		CSearchFile* existing = found->second;
		if (logging) {
			AddDebugLogLineN(LOGCAT_SEARCHING, wxString::Format(wxT("Received duplicate results for '%s' : %s"),
				ShowControlCharacters(existing->GetFileName().GetPrintableName()), file->GetFileHash().Encode()));
		}
		// The existing object stays the top-level one, so the pointer in the lookup table remains
		// valid, even when its shown name changes.
		CSearchFile::AddDuplicate(existing, std::move(file));
		VeskNotify::RefreshSearchResult(existing);
		return true;
	}
	if (logging) {
		AddDebugLogLineN(LOGCAT_SEARCHING,
			wxString::Format(wxT("Added new result '%s' : %s"), name, file->GetFileHash().Encode()));
	}
	// The object itself does not move when files grows, only the unique_ptr does, so this pointer
	// can be kept in the lookup table.
	CSearchFile* added = file.get();
	results.files.push_back(std::move(file));
	results.first.emplace(key, added);
	VeskNotify::AddSearchResult(added);
	return true;
}

// The pointers are not owned by the caller and last until DeleteSearchResults for this id. Only
// top-level results are listed, in order of arrival; an unknown id gives an empty list.
std::vector<CSearchFile*> CSearchList::GetSearchResults(uint32_t searchId) const
{
	std::vector<CSearchFile*> files;
	const std::map<uint32_t, SearchResults>::const_iterator it = m_results.find(searchId);
	if (it != m_results.end()) {
		files.reserve(it->second.files.size());
		for (const std::unique_ptr<CSearchFile>& file : it->second.files) {
			files.push_back(file.get());
		}
	}
	return files;
}

void CSearchList::DeleteSearchResults(uint32_t searchId)
{
	// Forgetting the datagram search first makes late answers drop, where they would otherwise
	// bring the deleted entry back. The test for a negative value comes before the cast, which
	// would turn -1 into the valid id 0xFFFFFFFF.
	if (m_datagramSearchId >= 0 && static_cast<uint32_t>(m_datagramSearchId) == searchId) {
		m_datagramSearchId = -1;
		m_askedServers.clear();
	}
	// A search can be listed here without having any results yet, so it is stopped before the
	// lookup that may return early.
	if (m_kadSearches.erase(searchId)) {
		m_network->StopKadSearch(searchId, true);
	}
	const std::map<uint32_t, SearchResults>::iterator it = m_results.find(searchId);
	if (it == m_results.end()) {
		return;
	}
	// Rows that show these results go before the results do.
	VeskNotify::SearchResultsDeleted(searchId);
	m_results.erase(it);
}

void CSearchList::DownloadResultByHash(const CMD4Digest& hash, uint8_t category)
{
	// The same file may turn up in several searches. The one with the lowest id is used and the
	// rest are skipped, so a single download is requested.
	for (const std::pair<const uint32_t, SearchResults>& search : m_results) {
		for (const std::unique_ptr<CSearchFile>& file : search.second.files) {
			if (file->GetFileHash() == hash) {
				VeskNotify::DownloadSearchResult(file.get(), category);
				return;
			}
		}
	}
}

void CSearchList::UpdateResultStatus(const CMD4Digest& hash)
{
	for (const std::pair<const uint32_t, SearchResults>& search : m_results) {
		for (const std::unique_ptr<CSearchFile>& file : search.second.files) {
			// Goes through every search without stopping, because each may show a row for this
			// file. It only sends the notice; the stored status is recomputed by
			// UpdateDownloadStatus.
			if (file->GetFileHash() == hash) {
				VeskNotify::RefreshSearchResult(file.get());
			}
		}
	}
}

void CSearchList::UpdateDownloadStatus(CSearchFile* result)
{
	if (result) {
		result->UpdateDownloadStatus();
	}
}
