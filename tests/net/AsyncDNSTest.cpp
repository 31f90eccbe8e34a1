// Name lookups: every name goes to the router as a SAM NAMING LOOKUP and the
// answer comes back as one CVeskInternalEvent; the operating system's
// resolver is never asked (it would let the names leave I2P).
#include "net/AsyncDNS.h"

#include "app/AppEvents.h"
#include "base/Platform.h"
#include "base/I2PAddress.h"
#include "net/Sam.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/LogCapture.h"
#include "support/SamEmulator.h"
#include "support/SilentBridge.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// ---- the system resolver, watched: every name passed to it is recorded
// before the call goes on to the C library.
namespace {

std::mutex s_resolvedLock;
std::set<std::string> s_resolvedNames;

void NoteResolved(const char* name)
{
	if (name != nullptr) {
		std::lock_guard<std::mutex> lock(s_resolvedLock);
		s_resolvedNames.insert(name);
	}
}

bool WasResolved(const std::string& name)
{
	std::lock_guard<std::mutex> lock(s_resolvedLock);
	return s_resolvedNames.count(name) != 0;
}

template <typename F>
F Next(const char* symbol)
{
	return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

} // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
	struct addrinfo** result)
{
	NoteResolved(node);
	using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
	static const Fn next = Next<Fn>("getaddrinfo");
	return next != nullptr ? next(node, service, hints, result) : EAI_FAIL;
}

extern "C" struct hostent* gethostbyname(const char* name)
{
	NoteResolved(name);
	using Fn = struct hostent* (*)(const char*);
	static const Fn next = Next<Fn>("gethostbyname");
	return next != nullptr ? next(name) : nullptr;
}

extern "C" int gethostbyname_r(const char* name, struct hostent* entry, char* buffer, size_t length,
	struct hostent** result, int* error)
{
	NoteResolved(name);
	using Fn = int (*)(const char*, struct hostent*, char*, size_t, struct hostent**, int*);
	static const Fn next = Next<Fn>("gethostbyname_r");
	return next != nullptr ? next(name, entry, buffer, length, result, error) : ERANGE;
}

namespace {

using tolvo_test::SamBridgeEmulator;

constexpr int WAIT_MS = 15000;	// a guard only: the tests run under sanitizers

struct LookupResult {
	wxEventType type;
	void* asker;
	wxString text;
	int64_t number;
};

// Receives the lookup events the way the application does.
class Receiver : public wxEvtHandler {
public:
	Receiver()
	{
		Bind(VESK_EVT_SERVER_UDP_LOOKUP, &Receiver::OnLookup, this);
		Bind(VESK_EVT_SOURCE_LOOKUP, &Receiver::OnLookup, this);
		Bind(VESK_EVT_SERVER_LOOKUP, &Receiver::OnLookup, this);
	}

	std::vector<LookupResult> results;

private:
	void OnLookup(CVeskInternalEvent& event)
	{
		results.push_back({event.GetEventType(), event.GetAsker(), event.GetText(), event.GetNumber()});
	}
};

class NameLookup : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_pairs = tolvo_test::LoadDestinations();
		ASSERT_GE(m_pairs.size(), 2u);
		m_host = CSam::GetBridgeHost();
		m_port = CSam::GetBridgePort();
		m_timeout = CSam::GetBridgeTimeout();
		ASSERT_TRUE(m_bridge.Start());
		CSam::SetBridgeAddress(wxT("127.0.0.1"), m_bridge.Port());
	}

	void TearDown() override
	{
		m_loop.Pump(0);
		m_bridge.Stop();
		CSam::SetBridgeAddress(m_host, m_port);
		CSam::SetBridgeTimeout(m_timeout);
	}

	// Runs one lookup and waits for its event.
	LookupResult Lookup(const wxString& name, uint32_t type, void* data)
	{
		const size_t before = m_receiver.results.size();
		(new CAsyncDNS(name, type, data, &m_receiver))->Run();
		EXPECT_TRUE(m_loop.PumpUntil([&] { return m_receiver.results.size() > before; }, WAIT_MS));
		m_loop.PumpFor(20);	// a second event would show up now
		EXPECT_EQ(before + 1, m_receiver.results.size());
		return m_receiver.results.empty() ? LookupResult{wxEVT_NULL, nullptr, wxString(), -1}
										  : m_receiver.results.back();
	}

	bool BridgeRead(const std::string& line) const
	{
		const std::vector<std::string> lines = m_bridge.ReceivedLines();
		return std::find(lines.begin(), lines.end(), line) != lines.end();
	}

	tolvo_test::EventLoopFixture m_loop;
	SamBridgeEmulator m_bridge;
	Receiver m_receiver;
	std::vector<tolvo_test::DestinationPair> m_pairs;
	wxString m_host;
	uint16_t m_port = 0;
	uint32_t m_timeout = 0;
};

TEST(ResolverWatch, SeesTheCallsOfThisProcess)
{
	// A numeric host: the C library answers without asking any server.
	addrinfo hints{};
	hints.ai_flags = AI_NUMERICHOST;
	hints.ai_family = AF_INET;
	addrinfo* result = nullptr;
	ASSERT_EQ(0, ::getaddrinfo("127.0.0.2", nullptr, &hints, &result));
	::freeaddrinfo(result);
	EXPECT_TRUE(WasResolved("127.0.0.2"));
}

TEST_F(NameLookup, KnownNameComesBackAsTheDestinationOfEachRequestType)
{
	const std::string& destination = m_pairs[0].pub;
	m_bridge.SetNamingEntry("tolvo-server.i2p", destination);
	const uint32_t code = CI2PAddress(wxString::FromAscii(destination.c_str())).hashCode();
	ASSERT_NE(0u, code);

	int requester = 0;
	struct Case {
		uint32_t type;
		wxEventType expectedType;
		bool carriesData;
	};
	const Case cases[] = {
		{CAsyncDNS::SERVER_UDP_LOOKUP, VESK_EVT_SERVER_UDP_LOOKUP, true},
		{CAsyncDNS::SOURCE_LOOKUP, VESK_EVT_SOURCE_LOOKUP, false},
		{CAsyncDNS::SERVER_LOOKUP, VESK_EVT_SERVER_LOOKUP, true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.type);
		const LookupResult result = Lookup(wxT("tolvo-server.i2p"), c.type, &requester);
		EXPECT_EQ(c.expectedType, result.type);
		EXPECT_EQ(c.carriesData ? static_cast<void*>(&requester) : nullptr, result.asker);
		EXPECT_EQ(wxString::FromAscii(destination.c_str()), result.text);
		EXPECT_EQ(static_cast<int64_t>(code), result.number);
	}
	EXPECT_TRUE(BridgeRead("NAMING LOOKUP NAME=tolvo-server.i2p"));
	EXPECT_FALSE(WasResolved("tolvo-server.i2p"));
}

TEST_F(NameLookup, WrongRequestTypeIsLoggedAndAnsweredAsAServerLookup)
{
	m_bridge.SetNamingEntry("tolvo-server.i2p", m_pairs[1].pub);
	tolvo_test::LogCapture log;
	int requester = 0;
	const LookupResult result = Lookup(wxT("tolvo-server.i2p"), 7, &requester);
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(log.Contains(wxT("WRONG TYPE ID ON ASYNC DNS SOLVING!!!")));
	EXPECT_EQ(VESK_EVT_SERVER_LOOKUP, result.type);
	EXPECT_EQ(static_cast<void*>(&requester), result.asker);
	EXPECT_EQ(wxString::FromAscii(m_pairs[1].pub.c_str()), result.text);
}

// Names the router does not know fail, even those the operating system
// could resolve; names that cannot be one word of a SAM command never reach
// the bridge; the empty name does not even connect.
TEST_F(NameLookup, NamesTheRouterCannotAnswerGiveZero)
{
	struct Case {
		const char* name;
		bool reachesBridge;
	};
	const Case cases[] = {
		{"unknown-peer.i2p", true},
		{"localhost", true},
		{"two words.i2p", false},
		{"line\nNAMING LOOKUP NAME=ME", false},
		{"", false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		const uint64_t commandsBefore = m_bridge.Counters().commands;
		const uint64_t connectionsBefore = m_bridge.Counters().connections;
		const LookupResult result = Lookup(wxString::FromUTF8(c.name), CAsyncDNS::SERVER_LOOKUP, nullptr);
		EXPECT_EQ(VESK_EVT_SERVER_LOOKUP, result.type);
		EXPECT_TRUE(result.text.empty());
		EXPECT_EQ(0, result.number);
		EXPECT_EQ(c.reachesBridge, BridgeRead(std::string("NAMING LOOKUP NAME=") + c.name));
		if (c.name[0] == 0) {
			EXPECT_EQ(connectionsBefore, m_bridge.Counters().connections);
		} else if (!c.reachesBridge) {
			// Only the hello was written.
			EXPECT_TRUE(m_bridge.WaitUntil([&] { return m_bridge.Counters().commands == commandsBefore + 1; }, WAIT_MS));
		}
		EXPECT_FALSE(WasResolved(c.name));
	}
}

TEST_F(NameLookup, BridgeThatIsGoneOrSilentGivesZero)
{
	// Nothing listens any more.
	const uint16_t port = m_bridge.Port();
	m_bridge.KillNow();
	CSam::SetBridgeAddress(wxT("127.0.0.1"), port);
	LookupResult result = Lookup(wxT("tolvo-server.i2p"), CAsyncDNS::SOURCE_LOOKUP, nullptr);
	EXPECT_EQ(VESK_EVT_SOURCE_LOOKUP, result.type);
	EXPECT_EQ(0, result.number);
	EXPECT_TRUE(result.text.empty());

	// A listener that takes the connection and never answers: the bridge
	// time-out ends the lookup.
	tolvo_test::SilentBridge silent;
	ASSERT_NE(0, silent.Port());
	CSam::SetBridgeAddress(wxT("127.0.0.1"), silent.Port());

	(new CAsyncDNS(wxT("tolvo-server.i2p"), CAsyncDNS::SERVER_UDP_LOOKUP, nullptr, &m_receiver))->Run();
	const size_t before = m_receiver.results.size();
	m_loop.PumpFor(50);
	EXPECT_EQ(before, m_receiver.results.size());
	EXPECT_GE(CSam::CheckTimeouts(GetMillisecondTicks() + CSam::GetBridgeTimeout()), 1u);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_receiver.results.size() > before; }, WAIT_MS));
	EXPECT_EQ(VESK_EVT_SERVER_UDP_LOOKUP, m_receiver.results.back().type);
	EXPECT_EQ(0, m_receiver.results.back().number);
}

TEST_F(NameLookup, LookupsStillWaitingAtExitAreEndedWithoutAnAnswer)
{
	// The router takes the connections and never answers; the application
	// exits before the bridge time-out would end the lookups.
	tolvo_test::SilentBridge silent;
	ASSERT_NE(0, silent.Port());
	CSam::SetBridgeAddress(wxT("127.0.0.1"), silent.Port());

	const size_t before = m_receiver.results.size();
	const size_t pendingBefore = CAsyncDNS::GetPendingCount();
	(new CAsyncDNS(wxT("one.i2p"), CAsyncDNS::SERVER_LOOKUP, nullptr, &m_receiver))->Run();
	(new CAsyncDNS(wxT("two.i2p"), CAsyncDNS::SOURCE_LOOKUP, nullptr, &m_receiver))->Run();
	m_loop.PumpFor(50);
	EXPECT_EQ(pendingBefore + 2, CAsyncDNS::GetPendingCount());

	// Everything the lookups held is freed (LeakSanitizer watches) and
	// nothing is posted to a receiver that may be gone.
	CAsyncDNS::CancelAll();
	EXPECT_EQ(0u, CAsyncDNS::GetPendingCount());
	m_loop.PumpFor(50);
	EXPECT_EQ(before, m_receiver.results.size());
	EXPECT_EQ(0u, CSam::CheckTimeouts(GetMillisecondTicks() + CSam::GetBridgeTimeout()));
}

} // namespace
