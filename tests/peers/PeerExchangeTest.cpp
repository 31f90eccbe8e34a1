// AICH recovery packets and source-exchange requests as the client stream's
// dispatch takes them from a peer (payloads built byte by byte): sizes that
// do not fit close the stream, answers nobody asked for are refused, and an
// answer that does not fit the pending request fails that request (so that
// another source is asked) without touching the download.
#include "peers/PeerFixture.h"

#include "base/Exceptions.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SourceExchange.h"
#include "peers/ClientTCPSocket.h"
#include "peers/PeerWire.h"
#include "support/EventLoopFixture.h"
#include "support/LogCapture.h"
#include "support/ScopedSetting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace tolvo_test;

namespace {

constexpr uint8_t OP_AICHREQUEST = 0x5C;
constexpr uint8_t OP_AICHANSWER = 0x5D;
constexpr uint8_t OP_AICHFILEHASHANS = 0x5E;
constexpr uint8_t OP_REQUESTSOURCES = 0x4D;
constexpr uint8_t OP_ANSWERSOURCES2 = 0x67;
constexpr uint8_t OP_REQUESTSOURCES2 = 0x66;

std::string Bytes(size_t count, uint8_t fill)
{
	return std::string(count, static_cast<char>(fill));
}

std::string U64(uint64_t value)
{
	std::string out;
	for (int i = 0; i < 8; ++i) {
		out += static_cast<char>((value >> (8 * i)) & 0xFF);
	}
	return out;
}

CMD4Digest Md4(const std::string& raw)
{
	return CMD4Digest(reinterpret_cast<const uint8_t*>(raw.data()));
}

CAICHHashValue Sha(const std::string& raw)
{
	return CAICHHashValue(reinterpret_cast<const uint8_t*>(raw.data()));
}

// A pending request's hold on the client, as the peer side keeps it.
class HeldClient : public CAICHRequestPeer {
public:
	explicit HeldClient(CPeerClient* client) : m_client(client) {}
	const void* GetClientKey() const override { return m_client.Get(); }
	wxString GetClientName() const override { return m_client->GetFullInfoText(); }
	void ClearRequestedAICHHash() override { m_client->SetRequestedFileAICHHash(nullptr); }

private:
	CClientRef m_client;
};

class PeerExchange : public PeerAppFixture {
protected:
	void SetUp() override
	{
		PeerAppFixture::SetUp();
		m_app->downloadQueue = new CDownloadQueue();
		m_download = new CPartFile();
		m_download->SetFileHash(Md4(m_fileHash));
		m_download->SetFileName(CFilePath(wxT("wanted.bin")));
		m_download->SetFileSize(2 * PARTSIZE + 400000);
		m_download->GetAICHHashset()->SetMasterHash(Sha(m_master), AICH_VERIFIED);
		// Category 1 does not exist: nothing is saved for a download in
		// memory.
		ASSERT_TRUE(m_app->downloadQueue->AddDownload(m_download, true, 1));

		m_socket = new CClientTCPSocket(nullptr);
		m_client = CClientRef(new CPeerClient(m_socket));
		m_socket->SetClient(m_client.Get());
		List().AddClient(m_client.Get());
		m_client->ChangeRequestFile(m_download);
	}

	void TearDown() override
	{
		CSHAHashSet::ClearPendingRequests();
		if (m_client) {
			m_client->ChangeRequestFile(nullptr);
		}
		if (m_socket) {
			m_socket->DetachAndDestroy();
			m_socket = nullptr;
		}
		m_client = CClientRef();
		m_loop.PumpFor(20);
		PeerAppFixture::TearDown();
	}

	// The client was asked for the recovery data of the part.
	void Pending(uint16_t part)
	{
		CAICHRequestRecord record;
		record.part = part;
		record.download = m_download;
		record.client = std::make_shared<HeldClient>(m_client.Get());
		CSHAHashSet::AddPendingRequest(record);
		m_client->SetFlag(PEER_AICH_REQUEST_PENDING, true);
	}

	// The packet through the extended dispatch: the text it was refused
	// with, "EOF" for a read past its end, empty when it was taken.
	std::string Dispatch(uint8_t opcode, const std::string& payload)
	{
		try {
			m_socket->ProcessExtendedPacket(
				opcode, reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()));
		} catch (const wxString& text) {
			return std::string(text.ToUTF8().data());
		} catch (const CEOFException&) {
			return "EOF";
		}
		return std::string();
	}

	const std::string m_fileHash = Bytes(16, 0xA1);
	const std::string m_master = Bytes(20, 0xB2);
	EventLoopFixture m_loop;
	LogCapture m_log;
	CPartFile* m_download = nullptr;
	CClientTCPSocket* m_socket = nullptr;
	CClientRef m_client;
};

TEST_F(PeerExchange, RecoveryRequestsOfAnyOtherSizeThan44BytesCloseTheStream)
{
	for (size_t size : {0u, 16u, 43u, 45u, 200u}) {
		SCOPED_TRACE(size);
		EXPECT_EQ("Received AICH Request Packet with wrong size", Dispatch(OP_AICHREQUEST, Bytes(size, 1)));
	}
}

TEST_F(PeerExchange, AnswersNobodyAskedForAreRefusedEvenWhenTheyAreRefusals)
{
	const std::string refusal = m_fileHash;
	const std::string data = m_fileHash + U64(1) + m_master + Bytes(30, 0);
	EXPECT_EQ("Received unrequested AICH Packet", Dispatch(OP_AICHANSWER, refusal));
	EXPECT_EQ("Received unrequested AICH Packet", Dispatch(OP_AICHANSWER, data));

	// One request, one answer: a second one is unrequested again.
	Pending(1);
	EXPECT_EQ("", Dispatch(OP_AICHANSWER, refusal));
	EXPECT_EQ("Received unrequested AICH Packet", Dispatch(OP_AICHANSWER, refusal));
}

TEST_F(PeerExchange, AnswerThatDoesNotFitThePendingRequestFailsIt)
{
	ScopedDebugCategory transfer(LOGCAT_AICH_TRANSFER);
	const std::string otherHash = Bytes(16, 0xC3);
	const std::string otherMaster = Bytes(20, 0xD4);
	const char* const differs = "AICH Packet Answer: requested values differ from values in packet";
	const char* const master = "AICH Packet Answer: Masterhash differs from packethash or hashset has no trusted Masterhash";
	struct Case {
		const char* what;
		std::string payload;
		std::string refused;
		const char* line;
	};
	const Case cases[] = {
		{"a refusal (the file hash alone)", m_fileHash, "", nullptr},
		{"another part", m_fileHash + U64(2) + m_master + Bytes(60, 0), "", differs},
		{"the part in the high word", m_fileHash + U64(1 + (1ULL << 32)) + m_master + Bytes(60, 0), "", differs},
		{"another file", otherHash + U64(1) + m_master + Bytes(60, 0), "", differs},
		{"another master hash", m_fileHash + U64(1) + otherMaster + Bytes(60, 0), "", master},
		{"recovery data that does not verify", m_fileHash + U64(1) + m_master + Bytes(2, 0) + Bytes(80, 7), "", nullptr},
		{"cut inside the part number", m_fileHash + Bytes(4, 0), "EOF", nullptr},
		{"cut inside the master hash", m_fileHash + U64(1) + Bytes(5, 0), "EOF", nullptr},
	};
	const CAICHHashValue announced = Sha(m_master);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		m_log.Clear();
		m_client->SetRequestedFileAICHHash(&announced);
		Pending(1);
		EXPECT_EQ(c.refused, Dispatch(OP_AICHANSWER, c.payload));
		theLogger.ProcessPendingEvents();
		if (c.line) {
			EXPECT_TRUE(m_log.HasLine(wxString::FromUTF8(c.line))) << m_log.GetText();
		}
		// The request is over either way: the flag and the record are
		// gone, the source's announced hash too (it is not asked again),
		// and the download's tree holds nothing from the answer.
		EXPECT_FALSE(m_client->IsAICHRequested());
		EXPECT_FALSE(CSHAHashSet::IsRequestPending(m_download, 1));
		EXPECT_EQ(nullptr, m_client->GetRequestedFileAICHHash());
		EXPECT_FALSE(m_download->GetAICHHashset()->IsPartDataAvailable(PARTSIZE));
		EXPECT_EQ(AICH_VERIFIED, m_download->GetAICHHashset()->GetStatus());
	}
}

TEST_F(PeerExchange, AnnouncedMasterHashCountsOnlyForTheRequestedDownload)
{
	ScopedDebugCategory transfer(LOGCAT_AICH_TRANSFER);
	m_download->GetAICHHashset()->SetStatus(AICH_EMPTY);
	const std::string announced = Bytes(20, 0x44);
	EXPECT_EQ("", Dispatch(OP_AICHFILEHASHANS, Bytes(16, 0xEE) + announced));
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(m_log.HasLine(wxT("ProcessAICHFileHash(): PartFile not found or Partfile differs from requested file")));
	EXPECT_EQ(nullptr, m_client->GetRequestedFileAICHHash());

	EXPECT_EQ("", Dispatch(OP_AICHFILEHASHANS, m_fileHash + announced));
	ASSERT_NE(nullptr, m_client->GetRequestedFileAICHHash());
	EXPECT_TRUE(Sha(announced) == *m_client->GetRequestedFileAICHHash());
	// One vote: offered, not trusted.
	ASSERT_EQ(1u, m_download->GetAICHHashset()->GetVotes().size());
	EXPECT_EQ(AICH_UNTRUSTED, m_download->GetAICHHashset()->GetStatus());
	EXPECT_EQ("EOF", Dispatch(OP_AICHFILEHASHANS, m_fileHash + Bytes(19, 0)));
}

TEST_F(PeerExchange, SourceRequestsAndAnswersOfTheWrongShapeAreRefused)
{
	m_client->SetSourceExchange1Version(3);
	struct Case {
		const char* what;
		uint8_t opcode;
		std::string payload;
		std::string refused;
	};
	const Case cases[] = {
		{"version-1 request, hash cut", OP_REQUESTSOURCES, Bytes(15, 1), "Invalid size (OP_REQUESTSOURCES)"},
		{"version-1 request, a byte too many", OP_REQUESTSOURCES, Bytes(17, 1), "Invalid size (OP_REQUESTSOURCES)"},
		{"version-2 request without options", OP_REQUESTSOURCES2, std::string(1, '\x04'), "EOF"},
		{"version-2 request, hash cut", OP_REQUESTSOURCES2, std::string("\x04\x00\x00", 3) + Bytes(10, 1),
			"Invalid size (OP_REQUESTSOURCES2)"},
		{"version-2 request for a file we do not have", OP_REQUESTSOURCES2,
			std::string("\x04\x00\x00", 3) + Bytes(16, 0x99), ""},
		{"answer without its count", OP_ANSWERSOURCES2, std::string(1, '\x04') + m_fileHash, "EOF"},
		// Read and dropped whole: nothing of it becomes a source.
		{"answer of an unknown version", OP_ANSWERSOURCES2, std::string(1, '\x09') + m_fileHash + std::string("\x01\x00", 2)
			+ Bytes(404, 0x11), ""},
		{"answer whose count runs past its end", OP_ANSWERSOURCES2,
			std::string(1, '\x04') + m_fileHash + std::string("\x03\x00", 2) + Bytes(404, 0x11), ""},
		{"answer for a file we do not download", OP_ANSWERSOURCES2,
			std::string(1, '\x04') + Bytes(16, 0x98) + std::string("\x01\x00", 2) + Bytes(404, 0x11), ""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.refused, Dispatch(c.opcode, c.payload));
		EXPECT_EQ(0u, m_download->GetSourceCount());
	}
	// A peer that announced no exchange is not answered the old way.
	m_client->SetSourceExchange1Version(0);
	EXPECT_EQ("", Dispatch(OP_REQUESTSOURCES, Bytes(17, 1)));
}

TEST(AICHServing, RecoveryDataIsMadeOnlyForPartsThatReachMoreThanABlock)
{
	struct Case {
		const char* what;
		uint64_t size;
		uint16_t parts;
		uint64_t part;
		bool served;
	};
	const uint64_t P = PARTSIZE;
	const uint64_t B = EMBLOCKSIZE;
	const Case cases[] = {
		{"a file of exactly one block", B, 1, 0, false},
		{"a file of one block and a byte", B + 1, 1, 0, true},
		{"the first of two parts", 2 * P, 2, 0, true},
		{"the last of two whole parts", 2 * P, 2, 1, true},
		{"a last part of exactly one block", P + B, 2, 1, false},
		{"a last part of one block and a byte", P + B + 1, 2, 1, true},
		{"a last part shorter than a block", P + 100000, 2, 1, false},
		{"the part before a short last part", P + 100000, 2, 0, true},
		{"a part past the end", 2 * P, 2, 2, false},
		// Whose start would wrap to a small offset.
		{"a part number that wraps", 2 * P, 2, (~0ULL / P) + 1, false},
		{"a part number in the high word", 2 * P, 2, 1ULL << 32, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.served, CSHAHashSet::CanServePartRecovery(c.size, c.parts, c.part));
	}
}

TEST(SourceExchangeTiming, PeersAreAnsweredOnceInAWhileAndSoonerForDownloadsWithFewSources)
{
	struct Case {
		const char* what;
		uint32_t now;
		uint32_t last;
		bool fewSources;
		bool answered;
	};
	const uint32_t t = 50000000;
	const Case cases[] = {
		{"never asked", t, 0, false, true},
		{"never asked, few sources", t, 0, true, true},
		{"asked a minute ago", t, t - 60000, false, false},
		{"asked a minute ago, few sources", t, t - 60000, true, false},
		// The 22050 ms of grace count into the time passed.
		{"just over 40 minutes with the grace, few sources", t, t - (2400000 - 22050) - 1, true, true},
		{"just at 40 minutes with the grace, few sources", t, t - (2400000 - 22050), true, false},
		{"an hour ago, many sources or a complete file", t, t - 3600000, false, false},
		{"just over 160 minutes with the grace", t, t - (9600000 - 22050) - 1, false, true},
		{"just at 160 minutes with the grace", t, t - (9600000 - 22050), false, false},
		{"across a wrap of the tick", 1000, 0xFFFFFFFFu - 3600000, false, false},
		{"across a wrap of the tick, long ago", 1000, 0xFFFFFFFFu - 9600000, false, true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.answered, IsSourceRequestAnswered(c.now, c.last, c.fewSources));
	}
}

} // namespace

namespace {

// A source's multi-packet answer lets a node not yet in Kademlia bootstrap
// from the source's datagram destination, before the handshake check and
// unless the source is banned. (No Kademlia node runs here: the call shows
// in its first line.)
TEST_F(PeerExchange, AMultiPacketAnswerBootstrapsKademliaFromTheSource)
{
	constexpr uint8_t OP_MULTIPACKETANSWER = 0x55;
	ScopedDebugCategory kad(LOGCAT_KAD_MAIN_THREAD);
	m_client->SetPeerDestination(MakeDestination(0x7171));
	struct Case {
		const char* what;
		bool datagramDestination;
		bool banned;
		bool helloPending;
		bool bootstraps;
		const char* refusal;
	};
	const Case cases[] = {
		{"a source with a datagram destination", true, false, false, true, ""},
		{"without one", false, false, false, false, ""},
		{"before the handshake ended", true, false, true, true,
			"Client send OP_MULTIPACKETANSWER before finishing handshake"},
		{"a banned source", true, true, false, false, ""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		m_client->SetUDPDestination(c.datagramDestination ? MakeDestination(0x5151) : CI2PAddress());
		m_client->SetHelloAnswerPending(c.helloPending);
		if (c.banned) {
			List().BanAddress(0x7171);
		}
		theLogger.ProcessPendingEvents();
		m_log.Clear();
		EXPECT_EQ(c.refusal, Dispatch(OP_MULTIPACKETANSWER, m_fileHash));
		theLogger.ProcessPendingEvents();
		EXPECT_EQ(c.bootstraps, m_log.HasLine(wxT("CKademlia::bootstrap"))) << m_log.GetText();
	}
	m_client->SetHelloAnswerPending(false);
}

} // namespace

namespace {

// A multi-packet answer from a banned source, or from one whose handshake
// has not ended, is put aside with a line saying why, among the lines of
// received packets; a source in good standing gets neither.
TEST_F(PeerExchange, AMultiPacketAnswerPutAsideSaysWhy)
{
	constexpr uint8_t OP_MULTIPACKETANSWER = 0x55;
	const CI2PAddress peer = MakeDestination(0x7272);
	m_client->SetPeerDestination(peer);
	const wxString from = wxT("Remote Client: OP_MULTIPACKETANSWER from ") + peer.GetShortHexText();
	const wxString banned = from + wxT(" : IGNORED cause=client is banned");
	const wxString handshake = from + wxT(" : IGNORED cause=handshake not finished");
	struct Case {
		const char* what;
		bool banned;
		bool helloPending;
		bool shown;
		const char* refusal;
		bool bannedLine;
		bool handshakeLine;
	};
	const Case cases[] = {
		{"a source in good standing", false, false, true, "", false, false},
		{"a banned source", true, false, true, "", true, false},
		// The ban is looked at first.
		{"a banned source before the handshake ended", true, true, true, "", true, false},
		{"before the handshake ended", false, true, true, "Client send OP_MULTIPACKETANSWER before finishing handshake",
			false, true},
		{"a banned source, received packets not shown", true, false, false, "", false, false},
		{"before the handshake ended, received packets not shown", false, true, false,
			"Client send OP_MULTIPACKETANSWER before finishing handshake", false, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		std::unique_ptr<ScopedDebugCategory> remote;
		if (c.shown) {
			remote.reset(new ScopedDebugCategory(LOGCAT_REMOTE_CLIENT_PROTOCOL));
		}
		if (c.banned) {
			List().BanAddress(peer.hashCode());
		} else {
			List().UnbanAddress(peer.hashCode());
		}
		m_client->SetHelloAnswerPending(c.helloPending);
		theLogger.ProcessPendingEvents();
		m_log.Clear();
		EXPECT_EQ(c.refusal, Dispatch(OP_MULTIPACKETANSWER, m_fileHash));
		theLogger.ProcessPendingEvents();
		EXPECT_EQ(c.shown, m_log.HasLine(from)) << m_log.GetText();
		EXPECT_EQ(c.bannedLine, m_log.HasLine(banned)) << m_log.GetText();
		EXPECT_EQ(c.handshakeLine, m_log.HasLine(handshake)) << m_log.GetText();
	}
	m_client->SetHelloAnswerPending(false);
	List().UnbanAddress(peer.hashCode());

	// Before the handshake ended the guard also says so among the client's
	// lines.
	{
		ScopedDebugCategory client(LOGCAT_ED2K_CLIENT);
		m_client->SetHelloAnswerPending(true);
		theLogger.ProcessPendingEvents();
		m_log.Clear();
		EXPECT_EQ("Client send OP_MULTIPACKETANSWER before finishing handshake",
			Dispatch(OP_MULTIPACKETANSWER, m_fileHash));
		theLogger.ProcessPendingEvents();
		EXPECT_TRUE(m_log.HasLine(wxT("Handshake not finished while processing packet."))) << m_log.GetText();
		m_client->SetHelloAnswerPending(false);
	}

	// Each entry of an answer taken is named by its opcode, known or not.
	ScopedDebugCategory remote(LOGCAT_REMOTE_CLIENT_PROTOCOL);
	theLogger.ProcessPendingEvents();
	m_log.Clear();
	EXPECT_EQ("", Dispatch(OP_MULTIPACKETANSWER, m_fileHash + std::string(1, '\x77')));
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(m_log.HasLine(from + wxT(" : internal opcode=77"))) << m_log.GetText();
}

} // namespace
