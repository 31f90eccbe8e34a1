// Kademlia contacts: the records of nodes.dat and contact lists, the
// exceptions of bad records, shared handles, and the ageing of the type on
// the test clock.

#include "base/MemFile.h"
#include "kademlia/Contact.h"
#include "kademlia/KadTestUtil.h"
#include "support/MemFileBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using Kademlia::CContact;
using kad_test::MakeDestination;

namespace {

// Only the first word is set, so the XOR distance of kId differs from kId in that word alone:
// 0xF1020304 for 0x01020304.
const CKadId128 kOwn(0xF0000000u, 0, 0, 0);
const CKadId128 kId(0x01020304u, 0x05060708u, 0x090A0B0Cu, 0x0D0E0F10u);
// Passed in as the current time, so that the expected times are exact offsets from it and do not
// depend on the machine's clock.
const int64_t T = 1700000000;

CContact MakeContact(uint8_t version = 8)
{
	// The null address is the stream destination. Each call makes a record of its own, not another
	// handle to a shared one.
	return CContact(kId, MakeDestination(0xA1B2C3D4u), CI2PAddress::null, version, 0x11223344u, 0x55667788u, true,
		kOwn, T);
}

// Bytes of one record as the writer would make them.
std::vector<uint8_t> Record(uint8_t version, const CKadId128& id, uint32_t code, bool withKey, uint8_t verified = 1)
{
	// A version byte, 16 bytes of id and 387 of address make 404; the key, its code and the
	// verified byte add 9, which gives the 413 of a nodes record.
	CMemFile file;
	file.WriteUInt8(version);
	file.WriteUInt128(id);
	file.WriteAddress(MakeDestination(code));
	if (withKey) {
		file.WriteUInt32(7);
		file.WriteUInt32(9);
		file.WriteUInt8(verified);
	}
	return tolvo_test::MemFileBytes(file);
}

CContact ReadRecord(const std::vector<uint8_t>& bytes, bool hasVersion, uint32_t fileVersion)
{
	// The flags must fit the bytes: file version 2 goes with records that have the key fields, 1
	// with those that lack them, and 0 without a version byte with the old layout.
	CMemFile file(bytes.data(), uint32_t(bytes.size()));
	return CContact(file, hasVersion, fileVersion, kOwn, T);
}

} // namespace

TEST(KadContact, RecordWritersHaveTheirSizesAndReadBack)
{
	const CContact contact = MakeContact();
	EXPECT_EQ(CKadId128::XorOf(kId, kOwn), contact.GetDistance());
	struct Case {
		void (CContact::*writer)(CFileDataIO&) const;
		uint64_t size;
	};
	// 791 is the 404 of the short record plus the 387 bytes of a second address.
	const Case cases[] = {{&CContact::WriteNodesRecord, 413}, {&CContact::WriteFullRecord, 791},
		{&CContact::WriteShortRecord, 404}};
	for (const Case& c : cases) {
		CMemFile file;
		(contact.*c.writer)(file);
		EXPECT_EQ(c.size, file.GetLength());
	}

	CMemFile nodes;
	contact.WriteNodesRecord(nodes);
	const CContact read = ReadRecord(tolvo_test::MemFileBytes(nodes), true, 2);
	EXPECT_EQ(kId, read.GetKadId());
	EXPECT_EQ(contact.GetDistance(), read.GetDistance());
	EXPECT_EQ(8, read.GetVersion());
	EXPECT_EQ(kad_test::RawBytes(contact.GetUDPDest()), kad_test::RawBytes(read.GetUDPDest()));
	EXPECT_EQ(0x11223344u, read.GetUDPKey());
	EXPECT_EQ(0x55667788u, read.GetUDPKeyCode());
	EXPECT_TRUE(read.IsVerified());
	// The 413 bytes have no room for a type or a stream destination, so a contact read back starts
	// as new and its TCP destination is invalid.
	EXPECT_EQ(CContact::TYPE_NEW, read.GetType());
	EXPECT_FALSE(read.GetTCPDest().IsValid());
}

TEST(KadContact, BadRecordsRaiseTheirExceptions)
{
	// Version 8 is ours and accepted, 9 is not.
	EXPECT_EQ(8, ReadRecord(Record(8, kId, 5, true), true, 2).GetVersion());
	try {
		ReadRecord(Record(9, kId, 5, true), true, 2);
		FAIL() << "version 9 accepted";
	} catch (const CContact::BadVersionException& e) {
		EXPECT_EQ(wxT("CContact::BadVersionException : version=9"), Kademlia::ExceptionMessage(e));
	}
	try {
		ReadRecord(Record(8, CKadId128(), 5, false), true, 1);
		FAIL() << "zero id accepted";
	} catch (const CContact::ContactWithNullClientID& e) {
		// Records of version 1 and later carry no stream destination.
		EXPECT_EQ(wxT("CContact::ContactWithNullClientID : dest=0"), Kademlia::ExceptionMessage(e));
	}
	// Every cut of a record ends in the end-of-file exception.
	const std::vector<uint8_t> full = Record(8, kId, 5, true);
	// The cuts run from 1 to 412 bytes; the whole 413 are the record accepted at the top. Version
	// and id are good ones, so that neither of their exceptions can come before the end of the
	// file.
	for (size_t length = 1; length < full.size(); ++length) {
		const std::vector<uint8_t> cut(full.begin(), full.begin() + length);
		EXPECT_THROW(ReadRecord(cut, true, 2), CEOFException) << length;
	}
	// A destination with a certificate is malformed.
	std::vector<uint8_t> certified = Record(8, kId, 5, false);
	// Past the version, the id and 384 bytes of keys, byte 401 is the first of the three
	// certificate bytes: its type, where 0 stands for no certificate.
	certified[1 + 16 + 384] = 5;
	EXPECT_THROW(ReadRecord(certified, true, 1), CI2PAddress::DataFormatException);
}

TEST(KadContact, OldRecordsIgnoreTheirTypeByte)
{
	// The old layout has no version byte: id, datagram destination, stream destination, type. The
	// type written is 0, which RefreshType gives only to contacts known for two hours, so a reader
	// that used it would not come out at TYPE_NEW.
	CMemFile file;
	file.WriteUInt128(kId);
	file.WriteAddress(MakeDestination(0x10));
	file.WriteAddress(MakeDestination(0x20));
	file.WriteUInt8(0);
	const CContact contact = ReadRecord(tolvo_test::MemFileBytes(file), false, 0);
	EXPECT_EQ(CContact::TYPE_NEW, contact.GetType());
	EXPECT_EQ(0, contact.GetVersion());
	EXPECT_EQ(0x10u, contact.GetUDPCode());
	EXPECT_EQ(0x20u, contact.GetTCPDest().hashCode());
}

TEST(KadContact, HandlesShareOneRecord)
{
	CContact first = MakeContact();
	// Copies the handle, not the record, so what is set through second shows in first.
	CContact second = first;
	second.SetVersion(3);
	second.SetVerified(false);
	EXPECT_EQ(3, first.GetVersion());
	EXPECT_FALSE(first.IsVerified());
	EXPECT_TRUE(first == second);
	// Equality asks for the same record: a contact with equal fields but a record of its own is
	// not equal.
	EXPECT_FALSE(first == MakeContact());
	EXPECT_TRUE(CContact().IsNull());
}

TEST(KadContact, RefreshSetsTypeAndExpiryByAge)
{
	struct Case {
		int64_t after;
		uint8_t type;
		int64_t expires;
	};
	// The age since creation at T picks the type: 2 below 3600 s, 1 below 7200 s, then 0. The
	// expiry counts from the refresh, not from T, with 3600, 5400 or 7200 s to go: at 3600 it is T
	// + 3600 + 5400 = T + 9000.
	const Case cases[] = {
		{0, 2, T + 3600},
		{3599, 2, T + 7199},
		{3600, 1, T + 9000},
		{7199, 1, T + 7199 + 5400},
		{7200, 0, T + 14400},
		{100000, 0, T + 107200},
		// A clock set back counts as a new contact.
		{-50, 2, T - 50 + 3600},
	};
	for (const Case& c : cases) {
		// A new contact for each row keeps the last seen time and expiry of one row out of the
		// next.
		CContact contact = MakeContact();
		contact.RefreshType(T + c.after);
		EXPECT_EQ(c.type, contact.GetType()) << c.after;
		EXPECT_EQ(c.expires, contact.GetExpireTime()) << c.after;
		EXPECT_EQ(T + c.after, contact.GetLastSeen());
	}
}

TEST(KadContact, AgeTypeRisesOncePerTenSecondsUpToDead)
{
	CContact outside = MakeContact();
	EXPECT_FALSE(outside.AgeType(T + 100)) << "only contacts in the routing table age";

	CContact contact = MakeContact();
	contact.SetInRoutingTable(true);
	EXPECT_FALSE(contact.AgeType(T + 9));
	EXPECT_EQ(3, contact.GetType());
	EXPECT_TRUE(contact.AgeType(T + 10));
	EXPECT_EQ(4, contact.GetType());
	EXPECT_EQ(T + 130, contact.GetExpireTime()) << "no expiry yet: now + 120";
	EXPECT_FALSE(contact.AgeType(T + 100)) << "type 4 stays";
	EXPECT_EQ(4, contact.GetType());

	CContact fresh = MakeContact();
	fresh.SetInRoutingTable(true);
	// Age 0 gives type 2, so the one step of ageing below ends at 3, short of 4.
	fresh.RefreshType(T);
	ASSERT_EQ(T + 3600, fresh.GetExpireTime());
	EXPECT_TRUE(fresh.AgeType(T + 20));
	EXPECT_EQ(3, fresh.GetType());
	EXPECT_EQ(T + 3600, fresh.GetExpireTime()) << "a future expiry is kept";
	// The ten seconds count from the last rise: T + 25 is only 5 s after the one at T + 20.
	EXPECT_FALSE(fresh.AgeType(T + 25));

	// A check time ahead of the clock (set back) does not stop the ageing.
	CContact ahead = MakeContact();
	ahead.SetInRoutingTable(true);
	// An hour before the creation time the plain difference is negative, so a bare test for ten
	// seconds passed would hold the contact back for over an hour.
	EXPECT_TRUE(ahead.AgeType(T - 3600));
}

TEST(KadContact, UdpKeyCountsOnlyForTheDestinationItWasGivenTo)
{
	const CContact contact = MakeContact();
	EXPECT_EQ(0x11223344u, contact.GetUDPKeyFor(0x55667788u));
	// A code that differs in its last digit gets 0 instead of the key.
	EXPECT_EQ(0u, contact.GetUDPKeyFor(0x55667789u));
}

TEST(KadContact, DestinationsAreTheSameOnlyByteForByte)
{
	// The second argument changes the bytes but not the 32-bit code, so comparing codes alone
	// would take two nodes for one.
	const Kademlia::CRawDestination a(MakeDestination(77, 0));
	const Kademlia::CRawDestination b(MakeDestination(77, 1));
	EXPECT_EQ(a.Code(), b.Code());
	EXPECT_FALSE(a.SameAs(b));
	EXPECT_TRUE(a.SameAs(MakeDestination(77, 0)));
	EXPECT_FALSE(a.SameAs(CI2PAddress::null));
	EXPECT_TRUE(Kademlia::CRawDestination().SameAs(CI2PAddress::null));
	EXPECT_EQ(kad_test::RawBytes(MakeDestination(77, 1)), kad_test::RawBytes(b.ToAddress()));
}

// Destinations are kept once per process: equal bytes, however they came
// in, share one copy, which lives as long as any holder.
TEST(KadContact, DestinationsWithTheSameBytesShareOneCopyWhileHeld)
{
	using Kademlia::CRawDestination;
	// Other holders in the process may already share copies, so the counts below are relative to
	// this one.
	const size_t before = CRawDestination::SharedCount();
	{
		CRawDestination fromAddress(MakeDestination(4242, 3));
		const std::string bytes = kad_test::RawBytes(MakeDestination(4242, 3));
		CRawDestination fromRecord;
		// No length is passed, so the buffer has to hold a whole destination.
		fromRecord.SetRaw(reinterpret_cast<const uint8_t*>(bytes.data()));
		EXPECT_TRUE(fromRecord.SameAs(fromAddress));
		// Compares pointers: equal contents alone would not show that there is one copy.
		EXPECT_EQ(fromRecord.Raw(), fromAddress.Raw());
		EXPECT_EQ(before + 1, CRawDestination::SharedCount());

		const CRawDestination other(MakeDestination(4242, 4));
		EXPECT_FALSE(other.SameAs(fromAddress));
		EXPECT_EQ(before + 2, CRawDestination::SharedCount());

		// A copy outlives the holders it was made from.
		CRawDestination kept(fromAddress);
		fromAddress.Set(CI2PAddress::null);
		fromRecord = CRawDestination();
		EXPECT_FALSE(fromAddress.IsValid());
		EXPECT_TRUE(fromAddress.SameAs(CRawDestination()));
		// Still two: kept holds the copy of variant 3 and other that of variant 4, while null
		// destinations add none.
		EXPECT_EQ(before + 2, CRawDestination::SharedCount());
		EXPECT_TRUE(kept.IsValid());
		EXPECT_EQ(4242u, kept.Code());
		EXPECT_EQ(bytes, kad_test::RawBytes(kept.ToAddress()));

		// Bytes with code 0 are no valid destination, yet they are kept
		// and differ from the null destination.
		std::string zeroCode = bytes;
		// The code is taken from the first four bytes.
		zeroCode[0] = zeroCode[1] = zeroCode[2] = zeroCode[3] = 0;
		CRawDestination noCode;
		noCode.SetRaw(reinterpret_cast<const uint8_t*>(zeroCode.data()));
		EXPECT_FALSE(noCode.IsValid());
		EXPECT_FALSE(noCode.SameAs(CRawDestination()));
		EXPECT_TRUE(std::equal(zeroCode.begin(), zeroCode.end(), reinterpret_cast<const char*>(noCode.Raw())));
		EXPECT_FALSE(noCode.ToAddress().IsValid());
	}
	// The end of the block released every holder, noCode included, so each copy has to be gone.
	EXPECT_EQ(before, CRawDestination::SharedCount());
}

// Threads taking and letting go of the same destinations never see a copy
// that is gone (the sanitizer build reports a use after free).
TEST(KadContact, SharedDestinationsAreTakenAndLetGoFromManyThreads)
{
	using Kademlia::CRawDestination;
	const size_t before = CRawDestination::SharedCount();
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		// t is captured by value, as the loop changes it while the threads run.
		threads.emplace_back([t]() {
			for (int i = 0; i < 2000; ++i) {
				// Three codes, 5000 to 5002, for four threads keep several of them on the same
				// copy, so that one often lets go while another takes it.
				CRawDestination first(MakeDestination(5000 + uint32_t(i % 3)));
				const CRawDestination second(first);
				// Drops one hold on the first copy while second keeps it. In thread 1 with i = 0,
				// first goes from 5000 to 5001 and second must still read 5000.
				first = CRawDestination(MakeDestination(5000 + uint32_t((i + t) % 3)));
				if (second.Code() != 5000 + uint32_t(i % 3) || !first.IsValid()) {
					ADD_FAILURE() << "wrong destination in thread " << t;
					return;
				}
			}
		});
	}
	for (std::thread& thread : threads) {
		thread.join();
	}
	// Holds only after the joins, when no thread has a destination left.
	EXPECT_EQ(before, CRawDestination::SharedCount());
}
