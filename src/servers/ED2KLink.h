#pragma once

// ed2k links: the texts "ed2k://|file|...|/", "ed2k://|server|...|/" and
// "ed2k://|serverlist|...|/" that the user hands the node, parsed into link
// objects and written back as text.
//
// Parsing is pure text work. Every malformed link is refused by throwing a
// wxString with the reason; callers catch it and report it to the user. A
// link text is outside input: names are URL-unescaped and cleaned so that
// they never carry a path separator, sizes are bounded, hashes checked.

#include "base/Hash.h"
#include "base/MemFile.h"
#include "files/AICHHashTree.h"
#include "base/I2PAddress.h"

#include <wx/string.h>

#include <cstdint>
#include <deque>
#include <memory>

// Kinds of ed2k links; the numbers are what the rest of the system stores.
enum ED2KLinkType : uint8_t {
	ED2KLINK_SERVERLIST = 0,
	ED2KLINK_SERVER = 1,
	ED2KLINK_FILE = 2
};

class CED2KLink {
public:
	// Largest file size a file link may carry: 256 GiB.
	static constexpr uint64_t MaxFileSize = 274877906944ULL;

	// Parses a link text into the link object of its kind. Throws a wxString
	// with the reason when the text is no ed2k link or a malformed one; null
	// only when the link's kind cannot be told.
	static std::unique_ptr<CED2KLink> ParseLink(const wxString& text);

	virtual wxString GetLinkText() const = 0;
	virtual ~CED2KLink() = default;

	ED2KLinkType GetKind() const { return m_kind; }

	CED2KLink(const CED2KLink&) = delete;
	CED2KLink& operator=(const CED2KLink&) = delete;

protected:
	explicit CED2KLink(ED2KLinkType kind) : m_kind(kind) {}

private:
	ED2KLinkType m_kind;
};

// "ed2k://|file|name|size|hash|" followed by optional pieces ("sources,",
// "p=" part hashes, "h=" AICH master hash) and "/".
class CED2KFileLink : public CED2KLink {
public:
	// A source named in the link: an I2P destination text or a name still to
	// be looked up, the source's user hash (lower-case text, may be empty)
	// and its crypt options byte (bit 0x80: the user hash is given).
	struct SourceEntry {
		wxString addr;
		wxString hash;
		uint8_t cryptOptions;
	};

	// Throws a wxString with the reason on a malformed file link.
	explicit CED2KFileLink(const wxString& text);
	~CED2KFileLink() override;

	// "ed2k://|file|name|size|HASH|/". A "%" or "|" in the name, and a blank
	// at either end of it, is written as its %XX escape, so that the text
	// parses back to the same name; sources, part hashes and the AICH hash
	// are not written.
	wxString GetLinkText() const override;

	// URL-unescaped, with every "/" and backslash (the path separators) and
	// every control character replaced by "_".
	const wxString& GetName() const { return m_name; }
	// 1 to MaxFileSize.
	uint64_t GetSize() const { return m_size; }
	const CMD4Digest& GetHash() const { return m_hash; }

	// The sources of the "sources," piece, in link order. An address with a
	// blank or a control character refuses the link ("Invalid address").
	const std::deque<SourceEntry>& GetSources() const { return m_sources; }
	bool HasSources() const { return !m_sources.empty(); }

	// The part hashes of the "p=" piece as a hash set (file hash, u16 count,
	// the part hashes), positioned at its start; null when none were given.
	CMemFile* GetHashSet() const { return m_hashSet.get(); }

	bool HasAICHHash() const { return m_hasAICHHash; }
	// The master hash of the "h=" piece; all zero unless HasAICHHash.
	const CAICHHashValue& GetAICHHash() const { return m_aichHash; }

private:
	void ParseSources(const wxString& piece);
	void ParsePartHashes(const wxString& piece);
	void ParseAICHHash(const wxString& piece);

	std::unique_ptr<CMemFile> m_hashSet;
	std::deque<SourceEntry> m_sources;
	wxString m_name;
	uint64_t m_size = 0;
	CMD4Digest m_hash;
	bool m_hasAICHHash = false;
	CAICHHashValue m_aichHash;
};

// "ed2k://|server|destination|port|/": a server to add. The port field is
// a leftover of IP links; it may be empty and is not used. The destination
// may be a name to look up; one with a blank or a control character is
// refused.
class CED2KServerLink : public CED2KLink {
public:
	// Throws a wxString with the reason on a malformed server link.
	explicit CED2KServerLink(const wxString& text);

	// "ed2k://|server|" + the destination's 516 characters (the name, for an
	// address still to be looked up) + "||/".
	wxString GetLinkText() const override;

	CI2PAddress GetAddress() const { return m_address; }

private:
	CI2PAddress m_address;
};

// "ed2k://|serverlist|URL|/": a server list to fetch.
class CED2KServerListLink : public CED2KLink {
public:
	// Throws a wxString with the reason on a malformed server-list link.
	explicit CED2KServerListLink(const wxString& text);

	// "ed2k://|serverlist|" + URL + "|/" (with "%", "|" and blanks at the
	// ends escaped as in a file link's name).
	wxString GetLinkText() const override;

	// URL-unescaped; a URL with a control character is refused.
	const wxString& GetAddress() const { return m_address; }

private:
	wxString m_address;
};
