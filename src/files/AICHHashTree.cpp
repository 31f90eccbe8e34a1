/*
 * Builds, fills, checks and serializes a binary hash tree whose child nodes are created when a
 * search or load first reaches them. A node's size, base size and branch side fix where it splits,
 * so searching, loading and writing all walk the same shape. Leaves get their hashes first, from
 * block data or a stream; ReCalculateHash then derives the inner ones, and VerifyHashTree compares
 * downwards from a valid top hash. The valid flag, not the hash bytes, decides whether a hash
 * counts.
 */
#include "files/AICHHashTree.h"

#include "base/Exceptions.h"
#include "base/FileDataIO.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "files/PartSizes.h"

#include <cstring>

namespace {

void LogTreeError(const wxString& text)
{
	AddDebugLogLineC(LOGCAT_SHA_HASH_SET, text);
}

// GetLeftSize divides by the base size, so zero must never get into a node.
void CheckBaseSize(uint64_t baseSize)
{
	if (baseSize != PARTSIZE && baseSize != EMBLOCKSIZE) {
		throw CInvalidParamsEx(wxT("CAICHHashTree: the base size must be a part or a block."));
	}
}

// Number of significant bits of a non-zero value.
int BitLength(uint32_t value)
{
	int bits = 0;
	while (value) {
		++bits;
		value >>= 1;
	}
	return bits;
}

} // namespace

// ------------------------------------------------------------ CAICHHashValue

CAICHHashValue::CAICHHashValue()
{
	std::memset(m_hash, 0, HashSize);
}

CAICHHashValue::CAICHHashValue(const uint8_t* bytes)
{
	std::memcpy(m_hash, bytes, HashSize);
}

bool CAICHHashValue::operator==(const CAICHHashValue& other) const
{
	return std::memcmp(m_hash, other.m_hash, HashSize) == 0;
}

bool CAICHHashValue::operator<(const CAICHHashValue& other) const
{
	return std::memcmp(m_hash, other.m_hash, HashSize) < 0;
}

wxString CAICHHashValue::GetBase32() const
{
	return EncodeBase32(m_hash, HashSize);
}

void CAICHHashValue::Read(CFileDataIO& stream)
{
	stream.Read(m_hash, HashSize);
}

void CAICHHashValue::Write(CFileDataIO& stream) const
{
	stream.Write(m_hash, HashSize);
}

CAICHHashAlgo::~CAICHHashAlgo() = default;

// The tail is rounded up apart from the full parts because a block never crosses a part boundary:
// two parts plus one byte give 2 * 53 + 1 = 107.
uint64_t GetAICHBlockCount(uint64_t fileSize)
{
	return (fileSize / PARTSIZE) * BLOCKS_PER_PART + (fileSize % PARTSIZE + EMBLOCKSIZE - 1) / EMBLOCKSIZE;
}

// ------------------------------------------------------------- CAICHHashTree

uint64_t CAICHHashTree::BaseSizeFor(uint64_t size)
{
	return size > PARTSIZE ? PARTSIZE : EMBLOCKSIZE;
}

CAICHHashTree::CAICHHashTree(uint64_t dataSize, bool isLeftBranch, uint64_t baseSize)
	: m_dataSize(dataSize),
	  m_baseSize(baseSize),
	  m_isLeftBranch(isLeftBranch),
	  m_hashValid(false)
{
	CheckBaseSize(baseSize);
}

CAICHHashTree::~CAICHHashTree() = default;

void CAICHHashTree::SetHashValue(const CAICHHashValue& hash)
{
	m_hash = hash;
	m_hashValid = true;
}

void CAICHHashTree::SetBaseSize(uint64_t baseSize)
{
	CheckBaseSize(baseSize);
	m_baseSize = baseSize;
}

void CAICHHashTree::FreeChildren()
{
	m_left.reset();
	m_right.reset();
}

// The unit count is rounded up, so a short last unit falls to the right child. Of 53 blocks, a
// left branch gives its left child (53 + 1) / 2 = 27 and a right branch 53 / 2 = 26.
uint64_t CAICHHashTree::GetLeftSize() const
{
	const uint64_t units = (m_dataSize + m_baseSize - 1) / m_baseSize;
	const uint64_t leftUnits = m_isLeftBranch ? (units + 1) / 2 : units / 2;
	return leftUnits * m_baseSize;
}

// Call this only on a node larger than its base size. In a smaller left branch the left size would
// come out as a whole unit, and the subtraction for the right child would wrap.
CAICHHashTree* CAICHHashTree::GetOrCreateChild(bool left)
{
	std::unique_ptr<CAICHHashTree>& child = left ? m_left : m_right;
	if (!child) {
		const uint64_t leftSize = GetLeftSize();
		const uint64_t size = left ? leftSize : m_dataSize - leftSize;
		child.reset(new CAICHHashTree(size, left, BaseSizeFor(size)));
	}
	return child.get();
}

// Each pass goes down one level and makes start relative to the child entered. With create set,
// nodes made before the search fails stay in the tree, without valid hashes.
CAICHHashTree* CAICHHashTree::Find(uint64_t start, uint64_t size, uint8_t& level, bool create)
{
	CAICHHashTree* node = this;
	for (;;) {
		if (++level > MaxLevel) {
			return nullptr;
		}
		// Written so that no sum can wrap, whatever a peer asks for.
		if (size > node->m_dataSize || start > node->m_dataSize - size) {
			return nullptr;
		}
		if (start == 0 && size == node->m_dataSize) {
			return node;
		}
		if (node->m_dataSize <= node->m_baseSize) {
			return nullptr;
		}
		const uint64_t leftSize = node->GetLeftSize();
		bool left;
		if (start >= leftSize) {
			start -= leftSize;
			if (size > node->m_dataSize - leftSize - start) {
				return nullptr;
			}
			left = false;
		} else {
			// A range that starts in the left child but runs past its end belongs to no single
			// node.
			if (size > leftSize - start) {
				return nullptr;
			}
			left = true;
		}
		CAICHHashTree* next = left ? node->m_left.get() : node->m_right.get();
		if (!next) {
			if (!create) {
				return nullptr;
			}
			next = node->GetOrCreateChild(left);
		}
		node = next;
	}
}

CAICHHashTree* CAICHHashTree::FindHash(uint64_t start, uint64_t size, uint8_t* level)
{
	return Find(start, size, *level, true);
}

CAICHHashTree* CAICHHashTree::FindHash(uint64_t start, uint64_t size)
{
	uint8_t level = 0;
	return Find(start, size, level, true);
}

const CAICHHashTree* CAICHHashTree::FindExistingHash(uint64_t start, uint64_t size) const
{
	uint8_t level = 0;
	// Without creating, the search changes nothing.
	return const_cast<CAICHHashTree*>(this)->Find(start, size, level, false);
}

void CAICHHashTree::SetBlockHashFromData(uint64_t start, uint64_t size, CAICHHashAlgo& algo)
{
	CAICHHashTree* node = FindHash(start, size);
	if (!node) {
		LogTreeError(wxT("Critical Error: Failed to Insert SHA-HashBlock, FindHash() failed!"));
		return;
	}
	// A whole part also has the block base size, so the size itself must be checked too; otherwise
	// a part's node could take a block's digest.
	if (node->m_baseSize != EMBLOCKSIZE || node->m_dataSize != size || size > EMBLOCKSIZE) {
		LogTreeError(wxT("Critical Error: Logical error on values in SetBlockHashFromData"));
		return;
	}
	algo.Finish(node->m_hash);
	node->m_hashValid = true;
}

// Both children must exist, and the caller checks that their hashes are valid. The left hash goes
// in first, since swapping the order changes the digest. The reset discards whatever the algorithm
// was fed before.
void CAICHHashTree::HashChildren(CAICHHashAlgo& algo, CAICHHashValue& out) const
{
	algo.Reset();
	algo.Add(m_left->m_hash.GetRawHash(), CAICHHashValue::HashSize);
	algo.Add(m_right->m_hash.GetRawHash(), CAICHHashValue::HashSize);
	algo.Finish(out);
}

// Works bottom-up, children before parent. A leaf returns true even without a valid hash; the gap
// shows one level up, where the parent cannot be computed.
bool CAICHHashTree::ReCalculateHash(CAICHHashAlgo& algo, bool keepValidHashes)
{
	if (!m_left && !m_right) {
		return true;
	}
	if (!m_left || !m_right) {
		LogTreeError(wxT("ReCalculateHash failed - Hashtree incomplete"));
		return false;
	}
	if (!m_left->ReCalculateHash(algo, keepValidHashes) || !m_right->ReCalculateHash(algo, keepValidHashes)) {
		return false;
	}
	if (keepValidHashes && m_hashValid) {
		return true;
	}
	if (m_left->m_hashValid && m_right->m_hashValid) {
		HashChildren(algo, m_hash);
		m_hashValid = true;
		return true;
	}
	// A child has no valid hash, so this node keeps what it had: success if its own hash was
	// already valid, failure if not.
	return m_hashValid;
}

bool CAICHHashTree::VerifyHashTree(CAICHHashAlgo& algo, bool deleteBadTrees)
{
	if (!m_hashValid) {
		if (deleteBadTrees) {
			FreeChildren();
		}
		LogTreeError(wxT("VerifyHashTree - No masterhash available"));
		return false;
	}

	// A missing child hash is derived from below where possible. The result is ignored because the
	// valid flags are read next, and valid hashes further down are kept so that they can still be
	// checked.
	if (m_left && !m_left->m_hashValid) {
		m_left->ReCalculateHash(algo, true);
	}
	if (m_right && !m_right->m_hashValid) {
		m_right->ReCalculateHash(algo, true);
	}
	const bool leftValid = m_left && m_left->m_hashValid;
	const bool rightValid = m_right && m_right->m_hashValid;

	if (leftValid != rightValid) {
		if (deleteBadTrees) {
			FreeChildren();
		}
		LogTreeError(wxT("VerifyHashSet failed - Hashtree incomplete"));
		return false;
	}
	if (!leftValid) {
		// Nothing below to check.
		return true;
	}

	CAICHHashValue combined;
	HashChildren(algo, combined);
	// The pair is compared before descending, so each child's hash is confirmed before it serves
	// as the reference for its own children.
	if (combined != m_hash) {
		if (deleteBadTrees) {
			FreeChildren();
		}
		return false;
	}
	// Both sides are checked, so that bad subtrees are dropped on both.
	const bool leftOk = m_left->VerifyHashTree(algo, deleteBadTrees);
	const bool rightOk = m_right->VerifyHashTree(algo, deleteBadTrees);
	return leftOk && rightOk;
}

// Both checks come before the first write, so a refused node leaves no lone ident in the stream.
bool CAICHHashTree::WriteNodeHash(CFileDataIO& stream, uint32_t ident, bool use32BitIdent) const
{
	if (!m_hashValid) {
		return false;
	}
	if (use32BitIdent) {
		stream.WriteUInt32(ident);
	} else {
		if (ident > 0xFFFF) {
			return false;
		}
		stream.WriteUInt16(static_cast<uint16_t>(ident));
	}
	m_hash.Write(stream);
	return true;
}

// A false return can come after earlier leaves were written, so the output is then incomplete.
bool CAICHHashTree::WriteLowestLevelHashs(CFileDataIO& stream, uint32_t parentIdent, bool noIdent,
	bool use32BitIdent) const
{
	const uint32_t ident = parentIdent * 2 + (m_isLeftBranch ? 1 : 0);
	if (!m_left && !m_right) {
		if (m_dataSize > m_baseSize || !m_hashValid) {
			return false;
		}
		if (noIdent) {
			m_hash.Write(stream);
			return true;
		}
		return WriteNodeHash(stream, ident, use32BitIdent);
	}
	if (!m_left || !m_right) {
		return false;
	}
	return m_left->WriteLowestLevelHashs(stream, ident, noIdent, use32BitIdent)
		&& m_right->WriteLowestLevelHashs(stream, ident, noIdent, use32BitIdent);
}

// Fills leaves only. This node's own hash and the new inner nodes are left for ReCalculateHash.
bool CAICHHashTree::LoadLowestLevelHashs(CFileDataIO& stream)
{
	if (m_dataSize <= m_baseSize) {
		m_hash.Read(stream);
		m_hashValid = true;
		return true;
	}
	FreeChildren();
	return GetOrCreateChild(true)->LoadLowestLevelHashs(stream)
		&& GetOrCreateChild(false)->LoadLowestLevelHashs(stream);
}

// For ident 6 (binary 110) the level is 2: bit 1 is set, so the walk goes left, then bit 0 is
// clear, so it goes right. On false no hash was read, and the stream still stands before it.
bool CAICHHashTree::SetHash(CFileDataIO& stream, uint32_t ident, int level, bool allowOverwrite)
{
	if (level == -1) {
		if (ident == 0) {
			LogTreeError(wxT("CAICHHashTree::SetHash - found invalid HashIdent (0)"));
			return false;
		}
		level = BitLength(ident) - 1;
	}
	if (level < 0 || level > 31) {
		return false;
	}
	CAICHHashTree* node = this;
	for (; level > 0; --level) {
		if (node->m_dataSize <= node->m_baseSize) {
			return false;
		}
		node = node->GetOrCreateChild(((ident >> (level - 1)) & 1) != 0);
		// Below the node the caller named, a hash always replaces the one
		// there.
		allowOverwrite = true;
	}
	// The hash is read even when it will not be stored, so that the stream moves on to the next
	// entry.
	CAICHHashValue value;
	value.Read(stream);
	if (!node->m_hashValid || allowOverwrite) {
		node->SetHashValue(value);
	}
	return true;
}

bool CAICHHashTree::WritePartRecoveryHashes(CFileDataIO& stream, uint64_t partStart, uint64_t partSize,
	uint32_t ident, bool use32BitIdent) const
{
	const CAICHHashTree* node = this;
	for (;;) {
		if (partStart == 0 && partSize == node->m_dataSize) {
			// WriteLowestLevelHashs works out its own ident from the parent's, hence the shift:
			// for a left child with ident 3, 3 >> 1 = 1 and 1 * 2 + 1 = 3 again.
			return node->WriteLowestLevelHashs(stream, ident >> 1, false, use32BitIdent);
		}
		if (node->m_dataSize <= node->m_baseSize || !node->m_left || !node->m_right) {
			return false;
		}
		// Keeps ident * 2 + 1 within 32 bits.
		if (ident > (UINT32_MAX >> 1)) {
			return false;
		}
		const uint64_t leftSize = node->GetLeftSize();
		const uint32_t leftIdent = ident * 2 + 1;
		const uint32_t rightIdent = ident * 2;
		// For the second of two parts, the root writes its left child under ident 3 and moves
		// right with ident 2 and partStart 0.
		if (partStart >= leftSize) {
			if (!node->m_left->WriteNodeHash(stream, leftIdent, use32BitIdent)) {
				return false;
			}
			partStart -= leftSize;
			node = node->m_right.get();
			ident = rightIdent;
		} else {
			if (!node->m_right->WriteNodeHash(stream, rightIdent, use32BitIdent)) {
				return false;
			}
			node = node->m_left.get();
			ident = leftIdent;
		}
	}
}
