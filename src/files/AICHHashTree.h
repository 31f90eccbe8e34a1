#pragma once

// The AICH hash tree: a binary tree of SHA-1 hashes over a file. Its leaves
// are the hashes of the file's 184320-byte blocks (blocks never cross a part
// boundary), an inner node's hash is SHA-1 of its two children's hashes, and
// the root's hash (the master hash) stands for the whole file. Any subtree
// can be checked against the master hash, which lets a download repair a
// corrupt part block by block.
//
// The shape of the tree is fixed, since every node of the network must come
// to the same master hash:
// - the root covers the whole file; its base size is PARTSIZE for files of
//   more than one part, else EMBLOCKSIZE; the root counts as a left branch;
// - a node larger than its base size has two children. Of its
//   n = ceil(size / base) units, a left branch gives its left child
//   floor((n + 1) / 2) units and a right branch floor(n / 2), so a left
//   branch gives its left child the larger half, a right branch its right
//   child; the right child covers the rest;
// - a child covering more than PARTSIZE bytes has the base size PARTSIZE,
//   any other EMBLOCKSIZE (a node of exactly one part splits into blocks).
//
// Hash idents name nodes in recovery data: the root is 1, a left child is
// parent * 2 + 1 and a right child parent * 2. Below the leading 1 the bits
// of an ident spell the path from the root, most significant first, 1 for
// left.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class CFileDataIO;

// A 20-byte SHA-1 value.
class CAICHHashValue {
public:
	static constexpr size_t HashSize = 20;

	// All zero.
	CAICHHashValue();
	// Copies 20 bytes.
	explicit CAICHHashValue(const uint8_t* bytes);

	bool operator==(const CAICHHashValue& other) const;
	bool operator!=(const CAICHHashValue& other) const { return !(*this == other); }
	// Byte-wise order, for sorted containers.
	bool operator<(const CAICHHashValue& other) const;

	// Base32 text (32 characters).
	wxString GetBase32() const;

	const uint8_t* GetRawHash() const { return m_hash; }
	uint8_t* GetRawHash() { return m_hash; }

	// The 20 raw bytes.
	void Read(CFileDataIO& stream);
	void Write(CFileDataIO& stream) const;

private:
	uint8_t m_hash[HashSize];
};

// The hash function of the tree. Feed a block with Add after Reset; Finish
// pads, completes the digest and writes it (as GetHash does afterwards).
class CAICHHashAlgo {
public:
	virtual ~CAICHHashAlgo();
	virtual void Reset() = 0;
	virtual void Add(const void* data, size_t length) = 0;
	virtual void Finish(CAICHHashValue& hash) = 0;
	// The digest of the last Finish.
	virtual void GetHash(CAICHHashValue& hash) = 0;
};

// A new, reset SHA-1 (CSHA).
std::unique_ptr<CAICHHashAlgo> CreateAICHHashAlgo();

// The number of block hashes (leaves) of a file of this size:
// (size / PARTSIZE) * 53 + ceil((size mod PARTSIZE) / EMBLOCKSIZE).
uint64_t GetAICHBlockCount(uint64_t fileSize);

class CAICHHashTree {
public:
	// The deepest node a search may reach: the root counts 1, and a block of
	// the largest file (2^38 bytes) lies 22 levels down.
	static constexpr uint8_t MaxLevel = 22;

	// The base size of a node covering size bytes below the root.
	static uint64_t BaseSizeFor(uint64_t size);

	// Zero hash, not valid, no children. baseSize must be PARTSIZE or
	// EMBLOCKSIZE (else CInvalidParamsEx).
	CAICHHashTree(uint64_t dataSize, bool isLeftBranch, uint64_t baseSize);
	// Deletes both subtrees.
	~CAICHHashTree();
	CAICHHashTree(const CAICHHashTree&) = delete;
	CAICHHashTree& operator=(const CAICHHashTree&) = delete;

	const CAICHHashValue& GetHash() const { return m_hash; }
	// Sets the hash and marks it valid.
	void SetHashValue(const CAICHHashValue& hash);
	bool HasValidHash() const { return m_hashValid; }
	void SetHashValid(bool valid) { m_hashValid = valid; }

	uint64_t GetDataSize() const { return m_dataSize; }
	void SetDataSize(uint64_t size) { m_dataSize = size; }
	uint64_t GetBaseSize() const { return m_baseSize; }
	// PARTSIZE or EMBLOCKSIZE (else CInvalidParamsEx).
	void SetBaseSize(uint64_t baseSize);
	bool IsLeftBranch() const { return m_isLeftBranch; }

	CAICHHashTree* GetLeftTree() const { return m_left.get(); }
	CAICHHashTree* GetRightTree() const { return m_right.get(); }
	// Deletes both subtrees; this node's hash stays.
	void FreeChildren();

	// The node covering exactly [start, start + size) relative to this one,
	// created on the way down when missing; null when no node covers exactly
	// that range (it straddles two children, lies outside, or is deeper than
	// MaxLevel). level counts the levels passed, this node included; nothing
	// is created below the point where the search fails.
	CAICHHashTree* FindHash(uint64_t start, uint64_t size, uint8_t* level);
	CAICHHashTree* FindHash(uint64_t start, uint64_t size);
	// The same search without creating anything: null when the node does not
	// exist yet.
	const CAICHHashTree* FindExistingHash(uint64_t start, uint64_t size) const;

	// Stores the algorithm's digest (Finish) as the hash of the block at
	// [start, start + size). The caller has reset the algorithm and fed it
	// the block's bytes. A range that is not a block of the tree is logged
	// as a critical line and changes nothing.
	void SetBlockHashFromData(uint64_t start, uint64_t size, CAICHHashAlgo& algo);

	// Computes the inner hashes from the leaves up. A node with exactly one
	// child fails. keepValidHashes leaves a node that already has a valid
	// hash as it is (its children are still recalculated).
	bool ReCalculateHash(CAICHHashAlgo& algo, bool keepValidHashes);

	// Checks that every pair of valid children hashes to its parent, from
	// this node (which must have a valid hash) down. deleteBadTrees drops
	// the children of every node where a check fails.
	bool VerifyHashTree(CAICHHashAlgo& algo, bool deleteBadTrees);

	// Writes the block-level leaves left to right: for each, unless noIdent,
	// its ident (u16, or u32 with use32BitIdent) and then its hash. This
	// node's ident is parentIdent * 2 + 1 for a left branch, * 2 for a right
	// one (0 for the root). False when a leaf has no valid hash, a leaf lies
	// above block level, an inner node lacks a child or an ident does not fit
	// in 16 bits.
	bool WriteLowestLevelHashs(CFileDataIO& stream, uint32_t parentIdent, bool noIdent, bool use32BitIdent) const;
	// The reverse of WriteLowestLevelHashs without idents: builds the whole
	// tree below this node by its shape and reads every block hash.
	bool LoadLowestLevelHashs(CFileDataIO& stream);

	// Reads one 20-byte hash from the stream into the node named by ident,
	// creating the nodes on the way. level -1: taken from the ident (its bit
	// length - 1). At the named node the hash replaces a valid one only when
	// overwriting is allowed; every node below this one is always
	// overwritten. False for ident 0 or a path that runs into a leaf.
	bool SetHash(CFileDataIO& stream, uint32_t ident, int level = -1, bool allowOverwrite = true);

	// Recovery data of the part [partStart, partStart + partSize): walking
	// from this node (whose ident is ident) to the part's node, at every
	// step the ident and hash of the child off the path; then the part's
	// block-level leaves with their idents. False when a node or hash on the
	// way is missing.
	bool WritePartRecoveryHashes(CFileDataIO& stream, uint64_t partStart, uint64_t partSize, uint32_t ident,
		bool use32BitIdent) const;

private:
	// Size of the left child by the shape rules (only for inner nodes).
	uint64_t GetLeftSize() const;
	// The child on that side, created by the shape rules when missing.
	CAICHHashTree* GetOrCreateChild(bool left);
	CAICHHashTree* Find(uint64_t start, uint64_t size, uint8_t& level, bool create);
	// Ident and hash of this node; false without a valid hash or when the
	// ident does not fit the width.
	bool WriteNodeHash(CFileDataIO& stream, uint32_t ident, bool use32BitIdent) const;
	void HashChildren(CAICHHashAlgo& algo, CAICHHashValue& out) const;

	CAICHHashValue m_hash;
	uint64_t m_dataSize;
	uint64_t m_baseSize;
	bool m_isLeftBranch;
	bool m_hashValid;
	std::unique_ptr<CAICHHashTree> m_left;
	std::unique_ptr<CAICHHashTree> m_right;
};
