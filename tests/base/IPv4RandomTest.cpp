/*
 * Checks the conversion between dotted text and 32-bit addresses, the address class that uses it,
 * and the random source. The address tests rest on one convention, the first octet in the lowest
 * byte, and preload the out value with a marker number to see whether a parse stored anything. The
 * random tests OR many draws together, so a bit that never comes up stays visible as a zero. The
 * last test repeats that from four threads sharing one pool.
 */
#include "base/IPv4.h"
#include "base/Random.h"
#include "base/KadId128.h"

#include <cryptopp/integer.h>
#include <memory>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(IPv4Text, FirstOctetIsTheLowestByte)
{
	struct Case {
		uint32_t address;
		const wxChar* text;
	};
	// Read each number from its lowest byte up: 0x0A01A8C0 is C0, A8, 01, 0A, which gives
	// 192.168.1.10.
	const Case cases[] = {
		{0x0100007Fu, wxT("127.0.0.1")},
		{0x00000000u, wxT("0.0.0.0")},
		{0xFFFFFFFFu, wxT("255.255.255.255")},
		{0x04030201u, wxT("1.2.3.4")},
		{0x0A01A8C0u, wxT("192.168.1.10")},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(wxString(c.text), IPv4ToText(c.address));
		// No case expects this value, so a parse that returns true without storing a result still
		// fails.
		uint32_t parsed = 0x12345678u;
		EXPECT_TRUE(TextToIPv4(c.text, parsed)) << c.text;
		EXPECT_EQ(c.address, parsed) << c.text;
	}
}

TEST(IPv4Text, ParsesBlanksAroundAndLeadingZeros)
{
	struct Case {
		const wxChar* text;
		uint32_t address;
	};
	// Leading zeros do not mean octal: "010" is ten, hence 0x0A in the lowest byte. Only the value
	// of an octet is limited, not its number of digits.
	const Case cases[] = {
		{wxT("  127.0.0.1\t"), 0x0100007Fu},
		{wxT("\n1.2.3.4 "), 0x04030201u},
		{wxT("010.1.2.3"), 0x0302010Au},
		{wxT("000.000.000.000"), 0u},
		{wxT("0000000255.1.1.1"), 0x010101FFu},
	};
	for (const auto& c : cases) {
		uint32_t parsed = 0x12345678u;
		EXPECT_TRUE(TextToIPv4(c.text, parsed)) << c.text;
		EXPECT_EQ(c.address, parsed) << c.text;
	}
}

TEST(IPv4Text, RefusesAnythingButADottedQuadAndKeepsTheOutValue)
{
	const wxChar* bad[] = {
		wxT(""),
		wxT("   "),
		wxT("1.2.3"),
		wxT("1.2.3.4.5"),
		wxT("1.2.3.4."),
		wxT(".1.2.3"),
		wxT("1..2.3"),
		wxT("1.2.3."),
		wxT("1.2.3.256"),
		wxT("256.1.1.1"),
		wxT("1.2.3.2560"),
		wxT("1.2.3.99999999999999999999999"),
		wxT("a.b.c.d"),
		wxT("1.2.3.4a"),
		wxT("1.2.3.-4"),
		wxT("+1.2.3.4"),
		wxT("1.2 .3.4"),
		wxT("1,2,3,4"),
		wxT("0x7f.0.0.1"),
		wxT("1.2.3.\u0664"), // a non-ASCII digit
	};
	for (const wxChar* text : bad) {
		uint32_t parsed = 0x12345678u;
		EXPECT_FALSE(TextToIPv4(text, parsed)) << text;
		EXPECT_EQ(0x12345678u, parsed) << text;
	}
}

TEST(IPv4Address, RefusesEmptyHostAndAddressZeroKeepingTheHost)
{
	darnoIPV4Address address;
	ASSERT_TRUE(address.Hostname(wxString(wxT("127.0.0.1"))));
	EXPECT_EQ(wxString(wxT("127.0.0.1")), address.IPAddress());

	EXPECT_FALSE(address.Hostname(wxString()));
	EXPECT_EQ(wxString(wxT("127.0.0.1")), address.IPAddress());
	EXPECT_FALSE(address.Hostname(uint32_t(0)));
	EXPECT_EQ(wxString(wxT("127.0.0.1")), address.IPAddress());

	// A 32-bit value goes through its text form, first octet lowest.
	ASSERT_TRUE(address.Hostname(uint32_t(0x0200007Fu)));
	EXPECT_EQ(wxString(wxT("127.0.0.2")), address.IPAddress());

	std::unique_ptr<wxSockAddress> clone(address.Clone());
	// Proves that the copy kept the derived type; the static cast below depends on it.
	ASSERT_NE(nullptr, dynamic_cast<darnoIPV4Address*>(clone.get()));
	EXPECT_EQ(wxString(wxT("127.0.0.2")), static_cast<darnoIPV4Address*>(clone.get())->IPAddress());
}

// Every bit of each value is drawn: OR-ing a number of draws sets them all
// (a value filled only in part leaves bits that never come up). With 64
// draws a bit stays clear by chance with probability 2^-64.
TEST(Random, EveryBitOfEachValueIsDrawn)
{
	const int kDraws = 64;
	uint32_t all8 = 0;
	uint32_t all16 = 0;
	uint32_t all32 = 0;
	uint32_t allWords[4] = {0, 0, 0, 0};
	for (int i = 0; i < kDraws; ++i) {
		all8 |= RandomUInt8();
		all16 |= RandomUInt16();
		all32 |= RandomUInt32();
		const CKadId128 id = RandomKadId128();
		for (unsigned w = 0; w < 4; ++w) {
			allWords[w] |= id.GetWord(w);
		}
	}
	EXPECT_EQ(0xFFu, all8);
	EXPECT_EQ(0xFFFFu, all16);
	EXPECT_EQ(0xFFFFFFFFu, all32);
	for (unsigned w = 0; w < 4; ++w) {
		EXPECT_EQ(0xFFFFFFFFu, allWords[w]) << "word " << w;
	}
}

TEST(Random, DrawsDiffer)
{
	EXPECT_NE(RandomKadId128(), RandomKadId128());
	// Two equal 32-bit draws in a row: once in 2^32.
	EXPECT_NE(RandomUInt32(), RandomUInt32());
}

// The pool serves Crypto++ routines as a generator and may be drawn from
// several threads at once.
TEST(Random, PoolServesCryptoRoutinesFromSeveralThreads)
{
	CryptoPP::RandomNumberGenerator& pool = GetRandomPool();
	const CryptoPP::Integer value(pool, 128);
	// The drawn number may start with zero bits, so its length can fall below 128 but not exceed
	// it.
	EXPECT_LE(value.BitCount(), 128u);

	std::vector<std::thread> threads;
	// Sized before the threads start: each thread writes its own element, so no lock is needed and
	// no element moves.
	std::vector<uint32_t> results(4, 0);
	for (size_t t = 0; t < results.size(); ++t) {
		threads.emplace_back([&results, t] {
			uint32_t all = 0;
			for (int i = 0; i < 256; ++i) {
				all |= RandomUInt32();
				CryptoPP::byte block[8];
				GetRandomPool().GenerateBlock(block, sizeof(block));
			}
			results[t] = all;
		});
	}
	// The results may be read only after the joins.
	for (auto& thread : threads) {
		thread.join();
	}
	for (uint32_t all : results) {
		EXPECT_EQ(0xFFFFFFFFu, all);
	}
}
