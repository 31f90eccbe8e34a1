#pragma once

// One Kademlia search towards a 128-bit target: an iterative lookup of the
// nodes closest to it (the routing phase), then for data searches the
// nearest answering nodes are asked for or given data. The search manager
// creates, numbers, owns and deletes searches; it routes every answer to
// the search of its target.
//
// The lookup keeps its contacts in maps keyed by their XOR distance from
// the target, nearest first: askable, asked, awaited (asked and not yet
// answered), the data candidates, and the best three, whose answers are
// followed at once.

#include "base/KadId128.h"
#include "kademlia/Contact.h"
#include "kademlia/KadSearchType.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <vector>

class CFileDataIO;
class CKademlia;
class CI2PAddress;
class TagList;

class CSearch {
public:
	// Search id and type of a search the manager has not set up yet; node
	// lookups keep this id.
	static constexpr uint32_t UNSET = 0xFFFFFFFF;

	CSearch() = default;
	// Tells the node's files that the search ended, and records the load a
	// keyword store found.
	~CSearch();
	CSearch(const CSearch&) = delete;
	CSearch& operator=(const CSearch&) = delete;

	uint32_t GetSearchID() const { return m_searchId; }
	void SetSearchID(uint32_t id) { m_searchId = id; }
	// An EKadSearchType value.
	uint32_t GetSearchType() const { return m_type; }
	void SetSearchType(uint32_t type) { m_type = type; }
	const CKadId128& GetTarget() const { return m_target; }
	void SetTargetID(const CKadId128& target) { m_target = target; }
	// The node whose routing tree and listener the search uses; without
	// one a started search only records that it runs.
	void SetNode(CKademlia* node) { m_node = node; }

	// Starts the lookup.
	void Go();
	bool IsStarted() const { return m_started; }

	// The periodic step (every 2 s): false when the search is finished.
	bool JumpStart();
	// A routing answer for this target from sender.
	void HandleRoutingAnswer(const CI2PAddress& sender, const std::vector<Kademlia::CContact>& contacts);

	// Lets the search run on until its next periodic step reports it
	// finished, instead of deleting it at once.
	void BeginStopping();
	bool IsStopping() const { return m_stopping; }

	// Keyword searches: the packed expression sent with the request (empty:
	// none), and the words every hit must hold.
	void SetSearchTerms(const std::vector<uint8_t>& terms) { m_searchTerms = terms; }
	void SetWords(const std::vector<wxString>& words) { m_words = words; }
	const std::vector<wxString>& GetWords() const { return m_words; }
	// Store searches: the name of what is published; keyword stores: the
	// files published under the keyword.
	void SetFileName(const wxString& name) { m_fileName = name; }
	const wxString& GetFileName() const { return m_fileName; }
	void SetFileIds(const std::vector<CKadId128>& ids) { m_fileIds = ids; }

	// A list of search answers (payload behind the target); sender: the
	// node that sent it, whose data request is then answered.
	void ProcessSearchResultList(CFileDataIO& in, const CI2PAddress* sender = nullptr);
	void ProcessSearchResult(const CKadId128& answer, const TagList& tags);
	// A publish acknowledgement (payload behind the target).
	void ProcessPublishResult(CFileDataIO& in, const CI2PAddress* sender = nullptr);

	uint32_t GetAnswers() const { return m_answers; }
	uint32_t GetCompleted() const { return m_completed; }
	// Routing requests this search sent (repeats included).
	uint32_t RequestsSent() const { return m_requestsSent; }
	// Routing and data requests sent again because no answer came.
	uint32_t RequestsRepeated() const { return m_requestsRepeated; }
	// Seconds after which an unanswered request is sent once more.
	static constexpr int64_t REPEAT_AFTER = 6;
	uint8_t GetRequestContactCount() const;
	uint32_t GetMaxAnswers() const;
	// Lifetime in seconds.
	int64_t GetLifetime() const;

	using ContactMap = std::map<CKadId128, Kademlia::CContact>;
	const ContactMap& Asked() const { return m_contactsAsked; }
	const ContactMap& Awaited() const { return m_contactsAwaited; }
	// Contacts that answered, by distance (the candidates of the data
	// phase and the lookup's result).
	const ContactMap& Responded() const { return m_responded; }

	// The contact asked for 11 contacts after the nearest two stayed
	// silent (null: none yet).
	const Kademlia::CContact& RequestedMore() const { return m_requestedMore; }

private:
	// When a request went out and whether it was sent again or answered.
	struct AskRecord {
		int64_t sent = 0;
		bool repeated = false;
		bool answered = false;
		// Publish acknowledgements taken from the contact.
		uint32_t acks = 0;
	};

	void SendFindPeersForTarget(const Kademlia::CContact& contact, bool askForMore);
	// The routing request itself: false when nothing was sent.
	bool SendRoutingRequest(const Kademlia::CContact& contact, uint8_t count);
	// Sends the data request to the nearest data candidate.
	void SendRequest();
	// The data request of the type to one contact: false when nothing was
	// sent.
	bool SendDataRequest(const Kademlia::CContact& contact);
	// The opcode of the routing or data request a contact gets (its
	// request class decides the flood allowance).
	static uint8_t RoutingOpcode(const Kademlia::CContact& contact);
	uint8_t DataOpcode(const Kademlia::CContact& contact) const;
	// The data request to the contact is answered whatever it holds.
	bool DataAnswerExpected(const Kademlia::CContact& contact) const;
	void MarkDataAnswered(const CI2PAddress& sender);
	// Counts a publish acknowledgement of sender: false when it is one more
	// than a request sent twice can have earned (the first request's late
	// answer after the repeat's, or the other way round).
	bool TakePublishAcknowledgement(const CI2PAddress& sender);
	// Sends once more every routing and data request whose answer did not
	// come within REPEAT_AFTER seconds.
	void RepeatLostRequests(int64_t now);
	// The stall rule of find-value searches; true when it asked for more.
	bool AskForMoreWhenNearestAreSilent();
	void SendKeywordPublish(const Kademlia::CContact& contact);
	void HandleSourceAnswer(const CKadId128& answer, const TagList& tags);
	void HandleKeywordAnswer(const CKadId128& answer, const TagList& tags);
	void HandleNoteAnswer(const CKadId128& answer, const TagList& tags);
	int64_t Now() const;
	bool IsStoreType() const;

	CKademlia* m_node = nullptr;
	uint32_t m_searchId = UNSET;
	uint32_t m_type = UNSET;
	CKadId128 m_target;
	bool m_started = false;
	bool m_stopping = false;
	int64_t m_created = 0;
	int64_t m_lastResponse = 0;
	uint32_t m_completed = 0;
	uint32_t m_answers = 0;
	uint32_t m_requestsSent = 0;
	uint32_t m_requestsRepeated = 0;
	// Datagrams the last keyword publish to one contact took.
	uint32_t m_keywordPublishPackets = 1;
	uint32_t m_totalLoad = 0;
	uint32_t m_loadAnswers = 0;
	std::vector<uint8_t> m_searchTerms;
	std::vector<wxString> m_words;
	wxString m_fileName;
	std::vector<CKadId128> m_fileIds;
	ContactMap m_contactsAskable;
	ContactMap m_contactsAsked;
	ContactMap m_contactsAwaited;
	ContactMap m_askForData;
	ContactMap m_dataAsked;
	ContactMap m_dataAwaited;
	ContactMap m_best;
	ContactMap m_responded;
	Kademlia::CContact m_requestedMore;
	// By distance: the routing requests of m_contactsAwaited and the data
	// requests of m_dataAsked.
	std::map<CKadId128, AskRecord> m_routingAsks;
	std::map<CKadId128, AskRecord> m_dataAsks;
};
