/*
 * Checks CRC4EncryptableBuffer against the RFC 6229 key streams and against itself. Running zeros
 * through the cipher shows the bare key stream, because each output byte is an input byte XORed
 * with one key stream byte. An object takes one key, and every byte crypted or skipped moves it
 * forward in its key stream, so each expected value depends on the calls made before on that
 * object. Whoever decrypts has to be keyed the same way and stand at the same place. The two
 * keying forms differ in where they begin: at offset 0, or after 1024 dropped bytes.
 */
#include "net/RC4EncryptableBuffer.h"

#include "base/Exceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> FromHex(const std::string& hex)
{
	std::vector<uint8_t> bytes;
	// Two digits make a byte: "0a10" gives 0x0A and 0x10. The bound i + 1 leaves out a last digit
	// without a partner instead of reading past the end.
	for (size_t i = 0; i + 1 < hex.size(); i += 2) {
		bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
	}
	return bytes;
}

struct KeyStreamVector {
	// Key length in bits, 40 for the ten hex digits of a 5-byte key; it serves to check the table
	// and to pick out the 128-bit rows.
	unsigned bits;
	const char* key;
	uint32_t offset;
	const char* stream; // 16 bytes of key stream at offset
};

// RFC 6229, both keys of every length, at the offsets 0, 16, 1024, 1536 and
// 4080.
const KeyStreamVector kRfc6229[] = {
	{40, "0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
	{40, "0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
	{40, "0102030405", 1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
	{40, "0102030405", 1536, "d8729db41882259bee4f825325f5a130"},
	{40, "0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
	{40, "833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
	{40, "833222772a", 16, "20f060c2f2e5126501d3d4fea10d5fc0"},
	{40, "833222772a", 1024, "7828d074119cab5c22b294d7a9bfa0bb"},
	{40, "833222772a", 1536, "6251d87fd4aaae9a7e4ad5c217d3f300"},
	{40, "833222772a", 4080, "6349d126a37afcba89794f9804914fdc"},
	{56, "01020304050607", 0, "293f02d47f37c9b633f2af5285feb46b"},
	{56, "01020304050607", 16, "e620f1390d19bd84e2e0fd752031afc1"},
	{56, "01020304050607", 1024, "8ecb67a9ba1f55a5a067e2b026a3676f"},
	{56, "01020304050607", 1536, "78b272c96e42eab4c60bd914e39d06e3"},
	{56, "01020304050607", 4080, "f3172ceffc3b3d997c85ccd5af1a950c"},
	{56, "1910833222772a", 0, "bc9222dbd3274d8fc66d14ccbda6690b"},
	{56, "1910833222772a", 16, "7ae627410c9a2be693df5bb7485a63e3"},
	{56, "1910833222772a", 1024, "42daac6a8f9ab9a7fd137c6037825682"},
	{56, "1910833222772a", 1536, "f70f14122a1c98a3155d28b8a0a8a41d"},
	{56, "1910833222772a", 4080, "ecd0e96602be7f8d5092816cccf2c2e9"},
	{64, "0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
	{64, "0102030405060708", 16, "8263efdb45c4a18684ef87e6b19e5b09"},
	{64, "0102030405060708", 1024, "c6d0e7b226259fa9023490b26167ad1d"},
	{64, "0102030405060708", 1536, "8369e1a965610be887fbd0c79162aafb"},
	{64, "0102030405060708", 4080, "d5fa5a3469d29aaaf83d23589db8c85b"},
	{64, "641910833222772a", 0, "bbf609de9413172d07660cb680716926"},
	{64, "641910833222772a", 16, "46101a6dab43115d6c522b4fe93604a9"},
	{64, "641910833222772a", 1024, "bda64f65276d2aacb8f90212203a808e"},
	{64, "641910833222772a", 1536, "d0168616861907d482e36cdac8cf5749"},
	{64, "641910833222772a", 4080, "6b6b098d0c293bc2993d80bf0518b6d9"},
	{80, "0102030405060708090a", 0, "ede3b04643e586cc907dc21851709902"},
	{80, "0102030405060708090a", 16, "03516ba78f413beb223aa5d4d2df6711"},
	{80, "0102030405060708090a", 1024, "f449031de312814ec6f319291f4a0516"},
	{80, "0102030405060708090a", 1536, "8a0feddbac865a09bcd127fb562ed60a"},
	{80, "0102030405060708090a", 4080, "1f135ed14ce60a91369d2322bef25e3c"},
	{80, "8b37641910833222772a", 0, "ab65c26eddb287600db2fda10d1e605c"},
	{80, "8b37641910833222772a", 16, "bb759010c29658f2c72d93a2d16d2930"},
	{80, "8b37641910833222772a", 1024, "31185a6d696f0cfa9b42808b38e132a2"},
	{80, "8b37641910833222772a", 1536, "3c0778a7b5f72d3c23a3135c7d67b9f4"},
	{80, "8b37641910833222772a", 4080, "438dd5eafea0111b6f36b4b938da2a68"},
	{128, "0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
	{128, "0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
	{128, "0102030405060708090a0b0c0d0e0f10", 1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
	{128, "0102030405060708090a0b0c0d0e0f10", 1536, "ffa0b514647ec04f6306b892ae661181"},
	{128, "0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
	{128, "ebb46227c6cc8b37641910833222772a", 0, "720c94b63edf44e131d950ca211a5a30"},
	{128, "ebb46227c6cc8b37641910833222772a", 16, "c366fdeacf9ca80436be7c358424d20b"},
	{128, "ebb46227c6cc8b37641910833222772a", 1024, "b515a8c5011754f59003058bdb81514e"},
	{128, "ebb46227c6cc8b37641910833222772a", 1536, "1175da6ee756de46a53e2b075660b770"},
	{128, "ebb46227c6cc8b37641910833222772a", 4080, "a2221a11b833ccb498a59540f0545f4a"},
	{192, "0102030405060708090a0b0c0d0e0f101112131415161718", 0, "0595e57fe5f0bb3c706edac8a4b2db11"},
	{192, "0102030405060708090a0b0c0d0e0f101112131415161718", 16, "dfde31344a1af769c74f070aee9e2326"},
	{192, "0102030405060708090a0b0c0d0e0f101112131415161718", 1024, "93610d523d1d3f0062b3c2a3bbc7c7f0"},
	{192, "0102030405060708090a0b0c0d0e0f101112131415161718", 1536, "0e317b3d1c73b9e9a4688f296d133a19"},
	{192, "0102030405060708090a0b0c0d0e0f101112131415161718", 4080, "29a0b8aed54a132324c62e423f54b4c8"},
	{192, "c109163908ebe51debb46227c6cc8b37641910833222772a", 0, "54b64e6b5a20b5e2ec84593dc7989da7"},
	{192, "c109163908ebe51debb46227c6cc8b37641910833222772a", 16, "c135eee237a85465ff97dc03924f45ce"},
	{192, "c109163908ebe51debb46227c6cc8b37641910833222772a", 1024, "f5854cdb76c889e3ad63354e5f7275e3"},
	{192, "c109163908ebe51debb46227c6cc8b37641910833222772a", 1536, "baefe6d9ceb651842260e0d1e05e3b90"},
	{192, "c109163908ebe51debb46227c6cc8b37641910833222772a", 4080, "63edd684fb826282fe528f9c0e9237bc"},
	{256, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0, "eaa6bd25880bf93d3f5d1e4ca2611d91"},
	{256, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 16, "cfa45c9f7e714b54bdfa80027cb14380"},
	{256, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 1024, "7fec5bfd9f9b89ce6548309092d7e958"},
	{256, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 1536, "3e34135c79db010200767651cf263073"},
	{256, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4080, "a13a7c79c7e119b5ab0296ab28c300b9"},
	{256, "1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 0, "dd5bcb0018e922d494759d7c395d02d3"},
	{256, "1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 16, "c8446f8f77abf737685353eb89a1c9eb"},
	{256, "1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 1024, "3477c7f764a41baceff90bf14f92b7cc"},
	{256, "1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 1536, "8c3c13f8c2388bb73f38576e65b7c446"},
	{256, "1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a", 4080, "d5a39e3dfcc50280bac4a6b5aa0dca7d"},
};

// 16 bytes of key stream: zeros run through the cipher.
std::vector<uint8_t> NextKeyStream(CRC4EncryptableBuffer& rc4)
{
	std::vector<uint8_t> stream(16, 0);
	// Input and output are the same buffer, and the call leaves the object 16 bytes further on, so
	// calling again gives the next block.
	rc4.RC4Crypt(stream.data(), stream.data(), 16);
	return stream;
}

// The first (0) or second (1) 128-bit key of the RFC.
std::vector<uint8_t> Key128(unsigned which)
{
	std::vector<std::string> keys;
	for (const KeyStreamVector& v : kRfc6229) {
		// Comparing with the last key found is enough to drop repeats, since all rows of a key
		// stand together in the table. The comparison is between texts, not pointers, because
		// back() is a std::string.
		if (v.bits == 128 && (keys.empty() || keys.back() != v.key)) {
			keys.push_back(v.key);
		}
	}
	// An index past the found keys gives an empty vector; the keying test stops on its size before
	// using it.
	return which < keys.size() ? FromHex(keys[which]) : std::vector<uint8_t>();
}

} // namespace

TEST(RC4, KeyStreamMatchesRfc6229WithoutDiscard)
{
	for (const KeyStreamVector& v : kRfc6229) {
		SCOPED_TRACE(std::string(v.key) + " at " + std::to_string(v.offset));
		const std::vector<uint8_t> key = FromHex(v.key);
		ASSERT_EQ(key.size() * 8, v.bits);
		CRC4EncryptableBuffer rc4;
		// The RFC counts its offsets from the first key stream byte, so the 1024-byte discard has
		// to be switched off with true.
		rc4.SetKey(key.data(), key.size(), true);
		// Advancing without input must walk the same key stream.
		rc4.RC4Crypt(nullptr, nullptr, v.offset);
		EXPECT_EQ(NextKeyStream(rc4), FromHex(v.stream));
	}
}

TEST(RC4, StreamKeyingDiscardsTheFirst1024Bytes)
{
	// A 16-byte stream key starts at RFC offset 1024; the datagram form of
	// the same key at offset 0.
	for (unsigned which = 0; which < 2; ++which) {
		const std::vector<uint8_t> key = Key128(which);
		// The SetKey form without a length gets just a pointer, so the key has to hold KeyLength
		// bytes, 16 here.
		ASSERT_EQ(key.size(), CRC4EncryptableBuffer::KeyLength);
		std::vector<std::vector<uint8_t>> expected;
		for (const KeyStreamVector& v : kRfc6229) {
			// The rows keep their table order, so that index 0 is offset 0, index 2 is offset 1024
			// and index 3 is offset 1536.
			if (v.bits == 128 && FromHex(v.key) == key) {
				expected.push_back(FromHex(v.stream));
			}
		}
		ASSERT_EQ(expected.size(), 5u); // offsets 0, 16, 1024, 1536, 4080

		CRC4EncryptableBuffer stream;
		stream.SetKey(key.data());
		EXPECT_EQ(NextKeyStream(stream), expected[2]);
		// After the block at 1024 the object stands at 1040; 1536 - 1024 - 16 = 496 more bytes
		// bring it to 1536.
		stream.RC4Crypt(nullptr, nullptr, 1536 - 1024 - 16);
		EXPECT_EQ(NextKeyStream(stream), expected[3]);

		CRC4EncryptableBuffer datagram;
		datagram.SetKey(key.data(), true);
		EXPECT_EQ(NextKeyStream(datagram), expected[0]);
		EXPECT_EQ(NextKeyStream(datagram), expected[1]);
	}
}

TEST(RC4, PiecesAndInPlaceGiveTheSameOutput)
{
	const std::vector<uint8_t> key = Key128(0);
	const uint8_t plain[10] = {'o', 'b', 'f', 'u', 's', 'c', 'a', 't', 'e', '!'};

	CRC4EncryptableBuffer whole;
	whole.SetKey(key.data());
	uint8_t once[10];
	whole.RC4Crypt(plain, once, 10);

	CRC4EncryptableBuffer pieces;
	pieces.SetKey(key.data());
	uint8_t twice[10];
	std::memcpy(twice, plain, 10);
	pieces.RC4Crypt(twice, twice, 4);
	// The second piece must go on at key stream byte 4, where the first stopped; starting over
	// would garble the last six bytes against once.
	pieces.RC4Crypt(twice + 4, twice + 4, 6);
	EXPECT_EQ(0, std::memcmp(once, twice, 10));
	// Without this, a cipher that copied its input would pass.
	EXPECT_NE(0, std::memcmp(once, plain, 10));

	// The other end, keyed alike, gets the plain bytes back.
	CRC4EncryptableBuffer back;
	// XOR with the same key stream undoes itself, but pieces already stands ten bytes on, so a
	// fresh object with the same key is needed.
	back.SetKey(key.data());
	back.RC4Crypt(twice, twice, 10);
	EXPECT_EQ(0, std::memcmp(twice, plain, 10));
}

TEST(RC4, BufferDecryptsItsDataInPlace)
{
	const std::vector<uint8_t> key = Key128(1);
	const uint8_t plain[5] = {1, 2, 3, 4, 5};
	uint8_t sealed[5];
	CRC4EncryptableBuffer sender;
	sender.SetKey(key.data());
	sender.RC4Crypt(plain, sealed, 5);

	CRC4EncryptableBuffer receiver;
	receiver.SetKey(key.data());
	receiver.Write(sealed, 3);
	// Encrypt also decrypts, since it XORs the buffer with the key stream; the flag then says it
	// has run over the data held, not that the data is unreadable.
	receiver.Encrypt();
	EXPECT_TRUE(receiver.IsEncrypted());
	ASSERT_EQ(receiver.GetLength(), 3u);
	EXPECT_EQ(0, std::memcmp(receiver.GetRawBuffer(), plain, 3));

	// Emptying keeps the key and its place in the key stream.
	receiver.ResetData();
	EXPECT_FALSE(receiver.IsEncrypted());
	EXPECT_EQ(receiver.GetLength(), 0u);
	EXPECT_TRUE(receiver.IsKeySet());
	// These two were sealed with key stream bytes 3 and 4. Had ResetData gone back to the start,
	// bytes 0 and 1 would be used and the result would be wrong.
	receiver.Write(sealed + 3, 2);
	receiver.Encrypt();
	EXPECT_EQ(0, std::memcmp(receiver.GetRawBuffer(), plain + 3, 2));
}

TEST(RC4, MisuseThrowsWithItsTexts)
{
	const std::vector<uint8_t> key = Key128(0);
	uint8_t byte = 0;

	CRC4EncryptableBuffer unkeyed;
	try {
		unkeyed.RC4Crypt(&byte, &byte, 1);
		// If the call returns, no catch runs, so the missing exception has to be reported here.
		FAIL() << "no exception without a key";
	} catch (const CRunTimeException& e) {
		// The full text is compared letter for letter, so its spelling here and in the class have
		// to change together.
		EXPECT_EQ(e.GetDescription(),
			wxT("(CRC4EncryptableBuffer::RC4Crypt): Encrypt() has been called without a previous callto SetKey()."));
	}
	EXPECT_THROW(unkeyed.Encrypt(), CRunTimeException);
	EXPECT_FALSE(unkeyed.IsEncrypted());

	CRC4EncryptableBuffer keyed;
	keyed.SetKey(key.data());
	try {
		keyed.SetKey(key.data(), true);
		FAIL() << "a second key was accepted";
	} catch (const CRunTimeException& e) {
		EXPECT_EQ(e.GetDescription(), wxT("(CRC4EncryptableBuffer::SetKey): SetKey() has been called twice."));
	}

	CRC4EncryptableBuffer bad;
	EXPECT_THROW(bad.SetKey(key.data(), 0, true), CInvalidParamsEx);
	// The key array holds 16 bytes, so the length must be refused before any key byte is read. RC4
	// takes keys of 1 to 256 bytes, and 0 and 257 are the nearest lengths outside.
	EXPECT_THROW(bad.SetKey(key.data(), 257, true), CInvalidParamsEx);
	EXPECT_FALSE(bad.IsKeySet());
}
