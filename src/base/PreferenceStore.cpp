// The instance part of the preference store: the side files of the
// configuration folder (preferences.dat, shareddir.dat, addresses.dat), the
// download categories kept in the configuration file, and the services that
// combine several settings for other subsystems.

#include "base/Preferences.h"

#include "base/DownloadCategory.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FileHelpers.h"
#include "base/FilePath.h"
#include "base/Folders.h"
#include "base/Format.h"
#include "base/Hash.h"
#include "base/Logger.h"
#include "base/Random.h"

#include <wx/config.h>
#include <wx/filefn.h>
#include <wx/intl.h>

#include <algorithm>

#include <sys/stat.h>

namespace {

const wxChar* const UserHashFileName = wxT("preferences.dat");
const wxChar* const SharedDirsFileName = wxT("shareddir.dat");
const wxChar* const AddressesFileName = wxT("addresses.dat");

// First byte of preferences.dat; ignored when read.
const uint8_t UserHashFileVersion = 20;

// A category's incoming folder is made readable by others, writable by the
// owner only.
const int CategoryDirMode = 0755;

// The group of stored category i (1-based).
wxString CategoryGroup(size_t index)
{
	return (CTextFormatter(wxT("/Cat#%i")) % static_cast<unsigned long>(index)).GetString();
}

// Index 3 and "Title" give "/Cat#3/Title". The leading slash makes the key absolute, so the
// current path of the configuration does not matter.
wxString CategoryKey(size_t index, const wxChar* entry)
{
	return CategoryGroup(index) + wxT("/") + entry;
}

wxString DecimalText(uint32_t value)
{
	return (CTextFormatter(wxT("%d")) % value).GetString();
}

// A colour stored as lower-case hexadecimal digits without prefix. Anything
// that is not such a number of at most 32 bits reads as 0.
uint32_t ParseColour(const wxString& text)
{
	if (text.empty()) {
		return 0;
	}
	uint64_t value = 0;
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar c = *it;
		unsigned digit;
		if (c >= wxT('0') && c <= wxT('9')) {
			digit = c - wxT('0');
		} else if (c >= wxT('a') && c <= wxT('f')) {
			digit = c - wxT('a') + 10;
		} else if (c >= wxT('A') && c <= wxT('F')) {
			digit = c - wxT('A') + 10;
		} else {
			return 0;
		}
		value = value * 16 + digit;
		// Tested after each digit, so the value is below 2^32 before it is multiplied and cannot
		// overflow 64 bits. "100000000" reaches 2^32 at its ninth digit and gives 0, while leading
		// zeros do no harm.
		if (value > 0xFFFFFFFFull) {
			return 0;
		}
	}
	return static_cast<uint32_t>(value);
}

// The word filter of chat messages and file comments: the filter is a
// comma-separated list of words; the text is filtered when it contains one
// of them, case and surrounding blanks ignored. Empty words (",," or a
// leading comma) are skipped: an empty word would be found in every text.
bool ContainsFilterWord(const wxString& filter, const wxString& text)
{
	wxString haystack = text.Lower();
	haystack.Trim(true).Trim(false);

	size_t start = 0;
	// The start may equal the length, which covers an empty filter and a trailing comma. For
	// "spam," the second pass starts at 5, finds an empty word, skips it and moves on to 6, which
	// ends the loop.
	while (start <= filter.length()) {
		size_t end = filter.find(wxT(','), start);
		if (end == wxString::npos) {
			end = filter.length();
		}
		wxString word = filter.Mid(start, end - start).Lower();
		word.Trim(true).Trim(false);
		// A match inside a longer word counts too: "cat" filters a text with "concatenate".
		if (!word.empty() && haystack.Find(word) != wxNOT_FOUND) {
			return true;
		}
		start = end + 1;
	}
	return false;
}

// Writes a whole file through the safe write: the content goes to
// "<name>.new", which replaces the file only once it is complete. On failure
// the previous file is untouched, the temporary file is removed and *error
// tells why.
template <typename Writer>
bool WriteWholeFile(const CFilePath& path, mode_t permissions, wxString* error, Writer writer)
{
	CFile file;
	if (!file.Open(path, CFile::OPEN_SAFE_WRITE)) {
		*error = (CTextFormatter(wxT("cannot create %s")) % file.GetFilePath()).GetString();
		return false;
	}
	// Kept for the permission change and for the clean-up at the end, which must remove the
	// temporary file and not the target.
	const CFilePath temporary = file.GetFilePath();
	bool ok = false;
	try {
		// Before anything is written, so that the content is never readable
		// by others.
		if (permissions != 0 && ::chmod(temporary.GetFileSystemName().fn_str(), permissions) != 0) {
			*error = (CTextFormatter(wxT("cannot set the permissions of %s")) % temporary).GetString();
		} else {
			// The writer has to report a failure by throwing CSafeIOException; an exception of
			// another type would leave the function without the clean-up below.
			writer(file);
			// Closing is what puts the new content in place, so a writer that finished without an
			// error is not yet a success.
			ok = file.Close();
			if (!ok) {
				*error = (CTextFormatter(wxT("cannot replace %s")) % path).GetString();
			}
		}
	} catch (const CSafeIOException& e) {
		*error = e.what();
	}
	if (!ok && temporary.FileExists()) {
		// Unlinking the open file is fine: the descriptor is closed when the
		// file goes out of scope, without completing the move.
		wxRemoveFile(temporary.GetFileSystemName());
	}
	return ok;
}

} // namespace

CPreferenceStore::CPreferenceStore(const wxString& configDir, wxConfigBase* config)
	: m_configDir(configDir),
	  m_config(config)
{
	// UserHash is static and may hold a value from before. Cleared, it stays empty when the file
	// is missing or unreadable, and that makes the code below create a new hash.
	UserHash.Clear();
	const CFilePath hashFile = GetConfigFile(UserHashFileName);
	if (hashFile.FileExists()) {
		CFile file;
		if (file.Open(hashFile, CFile::OPEN_READ)) {
			try {
				file.ReadUInt8();
				// Read into a local first: a file that is too short throws before UserHash is
				// touched.
				const CMD4Digest hash = file.ReadHash();
				UserHash = hash;
			} catch (const CSafeIOException& e) {
				AddDebugLogLineC(LOGCAT_GENERAL, wxT("Error while reading userhash: ") + e.what());
			}
		}
	}

	// A new hash is saved only once the shared folders are loaded, so that
	// the save does not empty shareddir.dat.
	const bool newHash = UserHash.IsEmpty();
	if (newHash) {
		uint8_t* bytes = UserHash.GetHash();
		// Each random number supplies four bytes, lowest first, so HashSize has to be a multiple
		// of 4.
		for (size_t i = 0; i < CMD4Digest::HashSize; i += 4) {
			const uint32_t value = RandomUInt32();
			bytes[i] = static_cast<uint8_t>(value);
			bytes[i + 1] = static_cast<uint8_t>(value >> 8);
			bytes[i + 2] = static_cast<uint8_t>(value >> 16);
			bytes[i + 3] = static_cast<uint8_t>(value >> 24);
		}
	}
	// Both bytes are forced on loaded and new hashes alike. This has to follow the IsEmpty test,
	// because a hash with these bytes set no longer counts as empty.
	UserHash.GetHash()[5] = 14;
	UserHash.GetHash()[14] = 111;

	LoadCategories();
	ReloadSharedDirs();

	CTextLineFile addresses;
	// A missing address file is no error; the list just stays empty.
	if (addresses.Open(GetConfigFile(AddressesFileName), CTextLineFile::TextRead)) {
		const wxArrayString lines = addresses.ReadLines();
		m_addresses.assign(lines.begin(), lines.end());
	}

	if (newHash) {
		// Writes the configuration and the shared folders as well as the hash.
		Save();
	}
}

CPreferenceStore::~CPreferenceStore()
{
	// The store owns its categories, including those handed over through AddCategory.
	for (DownloadCategory* category : m_categories) {
		delete category;
	}
	m_categories.clear();
	m_sharedDirs.clear();
	m_addresses.clear();
}

wxConfigBase* CPreferenceStore::GetConfig() const
{
	// The configuration passed to the constructor wins over the application-wide one. The result
	// can be null, so callers test it.
	return m_config ? m_config : wxConfigBase::Get();
}

CFilePath CPreferenceStore::GetConfigFile(const wxString& name) const
{
	return CFilePath(JoinPaths(m_configDir, name));
}

// The three parts are saved independently: a failure in one is remembered but does not keep the
// others from being written. The result is true only when all three succeed, so it is false when
// there is no configuration.
bool CPreferenceStore::Save()
{
	wxString error;
	// Mode 0600 keeps the user hash readable by its owner alone.
	const bool hashSaved = WriteWholeFile(GetConfigFile(UserHashFileName), 0600, &error,
		[](CFile& file) {
			file.WriteUInt8(UserHashFileVersion);
			file.WriteHash(UserHash);
		});
	if (!hashSaved) {
		AddDebugLogLineC(LOGCAT_GENERAL, wxT("IO failure while saving user-hash: ") + error);
	}

	wxConfigBase* config = GetConfig();
	bool configSaved = false;
	if (config) {
		config->Write(wxT("/Pexil/AppVersion"), wxString(wxT("2.3.2")));
		SaveAllItems(config);
		configSaved = config->Flush();
	}

	// Permissions of 0 leave the mode the file was created with.
	const bool dirsSaved = WriteWholeFile(GetConfigFile(SharedDirsFileName), 0, &error,
		[this](CFile& file) {
			bool first = true;
			for (const CFilePath& dir : m_sharedDirs) {
				wxString line = CFilePath::ToStorageString(dir);
				// A line end inside a name cannot be stored in this format:
				// read back, the pieces would name other folders.
				if (line.empty() || line.find_first_of(wxT("\r\n")) != wxString::npos) {
					continue;
				}
				// The line end goes in front of each line but the first, and skipped folders do
				// not count as first. Folders /a and /b therefore give "/a", a line end and "/b",
				// with nothing after the last name.
				if (!first) {
					line.Prepend(wxT("\r\n"));
				}
				first = false;
				// The encoding must match the wxConvUTF8 that ReloadSharedDirs reads with.
				const wxScopedCharBuffer bytes = line.utf8_str();
				file.Write(bytes.data(), static_cast<uint32_t>(bytes.length()));
			}
		});
	if (!dirsSaved) {
		AddDebugLogLineC(LOGCAT_GENERAL, wxT("IO failure while saving shared directories: ") + error);
	}

	return hashSaved && configSaved && dirsSaved;
}

// Replaces the list in memory with the content of the file; without a file the list ends up empty.
// A folder that does not exist at this moment is left out, so the next Save removes it from the
// file too.
void CPreferenceStore::ReloadSharedDirs()
{
	m_sharedDirs.clear();

	CTextLineFile file;
	if (!file.Open(GetConfigFile(SharedDirsFileName), CTextLineFile::TextRead)) {
		return;
	}
	const wxArrayString lines = file.ReadLines(wxConvUTF8);
	for (const wxString& line : lines) {
		const CFilePath dir = CFilePath::FromStorageString(line);
		if (dir.IsOk() && dir.DirExists()) {
			m_sharedDirs.push_back(dir);
		} else {
			AddLogLineN((CTextFormatter(_("Dropping non-existing shared directory: %s")) % dir).GetString());
		}
	}
}

const std::vector<CFilePath>& CPreferenceStore::GetSharedDirs() const
{
	return m_sharedDirs;
}

void CPreferenceStore::SetSharedDirs(const std::vector<CFilePath>& dirs)
{
	// Changes the memory only. The file follows at the next Save, and a ReloadSharedDirs before
	// that discards the new list.
	m_sharedDirs = dirs;
}

const std::vector<wxString>& CPreferenceStore::GetAddresses() const
{
	return m_addresses;
}

void CPreferenceStore::LoadCategories()
{
	// Slot 0 is filled before anything is read and exists even without a configuration. It is not
	// stored as a group, so stored numbers and indices both start at 1 for the rest.
	m_categories.push_back(new DownloadCategory());

	wxConfigBase* config = GetConfig();
	if (!config) {
		return;
	}

	const long count = config->Read(wxT("/General/Count"), 0L);
	if (count <= 0) {
		return;
	}
	// A damaged count must not make the start-up run through billions of
	// absent groups: indices above the highest stored group are all absent.
	const size_t last = std::min(static_cast<size_t>(count), HighestCategoryGroup(config));

	for (size_t i = 1; i <= last; ++i) {
		DownloadCategory* category = new DownloadCategory();
		category->title = config->Read(CategoryKey(i, wxT("Title")), wxString());
		category->incoming = CFilePath::FromStorageString(
			config->Read(CategoryKey(i, wxT("Incoming")), wxString()));

		// A skipped group leaves no gap in memory. When the second of three is invalid, Cat#3 gets
		// index 2; the next SaveCategories writes it as Cat#2 and deletes the old Cat#3.
		if (category->title.empty() || !category->incoming.IsOk()) {
			AddLogLineN(_("Invalid category found, skipping"));
			delete category;
			continue;
		}

		category->comment = config->Read(CategoryKey(i, wxT("Comment")), wxString());
		// Cut to 8 bits, so a stored 256 becomes 0.
		category->priority = static_cast<uint8_t>(config->Read(CategoryKey(i, wxT("Priority")), 0L));
		category->colour = ParseColour(config->Read(CategoryKey(i, wxT("Color")), wxString(wxT("0"))));
		m_categories.push_back(category);

		// The category is kept even when its folder cannot be created.
		if (!category->incoming.DirExists()) {
			CFilePath::MakeDir(category->incoming, CategoryDirMode);
		}
	}
}

size_t CPreferenceStore::HighestCategoryGroup(wxConfigBase* config)
{
	// Groups are listed relative to the current path, so the path moves to the root and is put
	// back afterwards for the other users of the same object.
	const wxString oldPath = config->GetPath();
	config->SetPath(wxT("/"));

	// Stays 0 when no group matches, and then LoadCategories reads none. With a count of 1000000
	// and the groups 1, 2 and 7 the result is 7, so the absent 3 to 6 are tried and skipped as
	// invalid.
	size_t highest = 0;
	wxString name;
	long cookie = 0;
	for (bool more = config->GetFirstGroup(name, cookie); more; more = config->GetNextGroup(name, cookie)) {
		wxString number;
		unsigned long index = 0;
		if (name.StartsWith(wxT("Cat#"), &number) && !number.empty() && number.IsNumber()
			&& number.ToULong(&index) && index > highest) {
			highest = index;
		}
	}

	config->SetPath(oldPath);
	return highest;
}

void CPreferenceStore::SaveCategories()
{
	// With no slot 0 the size minus 1 below would wrap around to a huge count.
	if (m_categories.empty()) {
		return;
	}
	wxConfigBase* config = GetConfig();
	if (!config) {
		return;
	}

	config->Write(wxT("/Pexil/AllcatType"), static_cast<long>(AllcatType));
	// Slot 0 is left out of the count, which is the number of groups written below.
	config->Write(wxT("/General/Count"), static_cast<long>(m_categories.size() - 1));

	for (size_t i = 1; i < m_categories.size(); ++i) {
		const DownloadCategory& category = *m_categories[i];
		config->Write(CategoryKey(i, wxT("Title")), category.title);
		config->Write(CategoryKey(i, wxT("Incoming")), CFilePath::ToStorageString(category.incoming));
		config->Write(CategoryKey(i, wxT("Comment")), category.comment);
		// Hexadecimal without a prefix, the form ParseColour reads back.
		config->Write(CategoryKey(i, wxT("Color")),
			(CTextFormatter(wxT("%x")) % category.colour).GetString());
		config->Write(CategoryKey(i, wxT("Priority")), static_cast<long>(category.priority));
	}

	// Removes the groups left over from a longer list. After going from four stored categories to
	// three, the size with slot 0 is 4, so Cat#4 is deleted and the loop ends at the absent Cat#5.
	for (size_t i = m_categories.size(); config->HasGroup(CategoryGroup(i)); ++i) {
		config->DeleteGroup(CategoryGroup(i));
	}

	config->Flush();
}

// Takes ownership of the category and returns its index. Nothing is stored until SaveCategories
// runs.
size_t CPreferenceStore::AddCategory(DownloadCategory* category)
{
	m_categories.push_back(category);
	return m_categories.size() - 1;
}

// Categories behind the removed one move down by one, so indices held elsewhere must be adjusted
// and pointers to the removed category dropped. The configuration keeps the old groups until
// SaveCategories runs.
void CPreferenceStore::RemoveCategory(size_t index)
{
	if (index >= m_categories.size()) {
		return;
	}
	delete m_categories[index];
	m_categories.erase(m_categories.begin() + index);
	// Called after the erase, so that the hook sees the list without the category.
	ReloadSharedFiles();
}

bool CPreferenceStore::CreateCategory(DownloadCategory*& category, const wxString& title,
	const CFilePath& incoming, const wxString& comment, uint32_t colour, uint8_t priority)
{
	category = new DownloadCategory();
	// Gives the category a folder to fall back on, because UpdateCategory keeps the present one
	// when the requested folder is unusable. Even when false is returned, the category is in the
	// list, stored and owned by the store.
	category->incoming = IncomingDir;
	const size_t index = AddCategory(category);
	return UpdateCategory(index, incoming, title, comment, colour, priority);
}

bool CPreferenceStore::UpdateCategory(size_t index, const CFilePath& incoming, const wxString& title,
	const wxString& comment, uint32_t colour, uint8_t priority)
{
	if (index >= m_categories.size()) {
		return false;
	}
	DownloadCategory& category = *m_categories[index];

	bool usable = false;
	// An existing folder is taken as it is; creation is tried only when it is absent.
	if (incoming.IsOk() && (incoming.DirExists() || CFilePath::MakeDir(incoming, CategoryDirMode))) {
		usable = true;
		// The shared files are reloaded only for a real change of folder, not for a new title or
		// colour.
		if (incoming != category.incoming) {
			category.incoming = incoming;
			ReloadSharedFiles();
		}
	}

	category.title = title;
	category.comment = comment;
	category.colour = colour;
	category.priority = priority;
	// The other fields are stored even when the folder was refused, so a result of false speaks of
	// the folder alone.
	SaveCategories();

	return usable;
}

size_t CPreferenceStore::GetCatCount() const
{
	return m_categories.size();
}

DownloadCategory* CPreferenceStore::GetCategory(size_t index) const
{
	// The pointer stays owned by the store and is valid until that category is removed.
	return index < m_categories.size() ? m_categories[index] : nullptr;
}

void CPreferenceStore::SetListHooks(ListHooks* hooks)
{
	// Not owned: the hooks must outlive their use here or be reset to null, which turns the
	// notifications off.
	m_hooks = hooks;
}

void CPreferenceStore::ReloadSharedFiles()
{
	if (m_hooks) {
		m_hooks->ReloadSharedFiles();
	}
}

// ---------------------------------------------------------------------------
// Services

wxString CPreferenceStore::GetI2PServerAddress()
{
	return I2PServerInternal ? wxString(wxT("127.0.0.1")) : I2PServerIP;
}

uint16_t CPreferenceStore::GetI2CPPort()
{
	// Switches on the same flag as the address, so the internal router's loopback address is not
	// combined with a port meant for another host.
	return I2PServerInternal ? 7654 : I2CPPort;
}

wxString CPreferenceStore::GetCustomBrowser()
{
	return CustomBrowserString;
}

void CPreferenceStore::SetIPFilterClients(bool filter)
{
	// Setting the same value again does not start another filter run.
	if (filter == IpFilterClients) {
		return;
	}
	// Stored before the hook is called, so that the hook already finds the filter switched on.
	IpFilterClients = filter;
	if (filter && m_hooks) {
		m_hooks->FilterClientsByIP();
	}
}

void CPreferenceStore::SetIPFilterServers(bool filter)
{
	if (filter == IpFilterServers) {
		return;
	}
	IpFilterServers = filter;
	// Switching the filter off calls nothing.
	if (filter && m_hooks) {
		m_hooks->FilterServers();
	}
}

bool CPreferenceStore::IsMessageFiltered(const wxString& message)
{
	if (FilterAllMessages) {
		return true;
	}
	if (!FilterWordMessages) {
		return false;
	}
	// The star counts only as the entire filter. In "*,spam" it is an ordinary word that matches a
	// literal star, and comment filters have no such special case at all.
	if (MessageFilter == wxT("*")) {
		return true;
	}
	return ContainsFilterWord(MessageFilter, message);
}

bool CPreferenceStore::IsCommentFiltered(const wxString& comment)
{
	return FilterComments && ContainsFilterWord(CommentFilter, comment);
}

wxString CPreferenceStore::GetLastHTTPDownloadURL(uint8_t index) const
{
	wxConfigBase* config = GetConfig();
	if (!config) {
		return wxString();
	}
	// These addresses are read straight from the configuration on each call, without a copy in a
	// static. Index 2 uses the key "/HTTPDownload/URL_2".
	return config->Read((CTextFormatter(wxT("/HTTPDownload/URL_%d")) % index).GetString(), wxString());
}

void CPreferenceStore::SetLastHTTPDownloadURL(uint8_t index, const wxString& url)
{
	wxConfigBase* config = GetConfig();
	if (config) {
		// Not flushed here; a later Flush, such as the one in Save, commits it.
		config->Write((CTextFormatter(wxT("/HTTPDownload/URL_%d")) % index).GetString(), url);
	}
}

CPreferenceStore::OptionMap& CPreferenceStore::GetI2PRouterProperties(OptionMap& options)
{
	// Entries are appended without looking for an existing name, so a reused list would collect
	// duplicates if it were not cleared.
	options.clear();
	const wxString address = GetI2PServerAddress();
	options.emplace_back(wxT("i2cp.tcp.host"), address);
	options.emplace_back(wxT("i2cp.tcp.port"), DecimalText(GetI2CPPort()));
	options.emplace_back(wxT("sam.host"), address);
	options.emplace_back(wxT("sam.tcp.port"), DecimalText(I2PSamTcpPort));
	options.emplace_back(wxT("eepProxy.port"), DecimalText(I2PProxyPort));
	options.emplace_back(wxT("i2np.tcp.port"), DecimalText(I2PServerI2PTcpPort));
	options.emplace_back(wxT("i2np.udp.port"), DecimalText(I2PServerI2PUdpPort));
	options.emplace_back(wxT("i2np.udp.internalPort"), DecimalText(I2PServerI2PUdpPort));
	// Without this setting the two host names are left out of the list altogether, not passed as
	// empty texts.
	if (I2PServerUseDynIP) {
		options.emplace_back(wxT("i2np.tcp.hostname"), I2PServerDynIP);
		options.emplace_back(wxT("i2np.udp.host"), I2PServerDynIP);
	}
	options.emplace_back(wxT("router.pingFile"), JoinPaths(GetConfigDir(), wxT("i2prouter.ping")));
	options.emplace_back(wxT("router.configLocation"), JoinPaths(GetConfigDir(), wxT("router.config")));
	options.emplace_back(wxT("router.sharePercentage"), DecimalText(I2PBandwidthSharePercentage));
	options.emplace_back(wxT("i2np.bandwidth.inboundKBytesPerSecond"), DecimalText(I2PPROP_INBOUND_BANDWIDTH));
	options.emplace_back(wxT("i2np.bandwidth.outboundKBytesPerSecond"), DecimalText(I2PPROP_OUTBOUND_BANDWIDTH));
	options.emplace_back(wxT("i2np.bandwidth.inboundBurstKBytesPerSecond"),
		DecimalText(I2PPROP_INBOUND_BURST_BANDWIDTH));
	options.emplace_back(wxT("i2np.bandwidth.outboundBurstKBytesPerSecond"),
		DecimalText(I2PPROP_OUTBOUND_BURST_BANDWIDTH));
	// The burst size is what 60 seconds at the burst rate amount to: 50 KB per second gives 3000
	// KB.
	options.emplace_back(wxT("i2np.bandwidth.inboundBurstKBytes"),
		DecimalText(uint32_t(I2PPROP_INBOUND_BURST_BANDWIDTH) * 60));
	options.emplace_back(wxT("i2np.bandwidth.outboundBurstKBytes"),
		DecimalText(uint32_t(I2PPROP_OUTBOUND_BURST_BANDWIDTH) * 60));
	return options;
}

// Common to the TCP and UDP tunnels, which differ only in the nickname suffix and the tunnel
// count. The count applies to each direction: 3 asks for 3 inbound and 3 outbound tunnels.
void CPreferenceStore::FillTunnelOptions(OptionMap& options, const wxString& nicknameSuffix, uint8_t tunnels)
{
	options.clear();
	options.emplace_back(wxT("inbound.length"), DecimalText(I2PInboundHops));
	options.emplace_back(wxT("outbound.length"), DecimalText(I2POutboundHops));
	options.emplace_back(wxT("inbound.nickname"), I2PClientName + nicknameSuffix);
	options.emplace_back(wxT("i2p.streaming.connectTimeout"), wxString(wxT("600000")));
	options.emplace_back(wxT("sam.forceFlush"), wxString(wxT("true")));
	options.emplace_back(wxT("inbound.quantity"), DecimalText(tunnels));
	options.emplace_back(wxT("outbound.quantity"), DecimalText(tunnels));
}

CPreferenceStore::OptionMap& CPreferenceStore::GetTcpTunnelOptions(OptionMap& options)
{
	// Clears the caller's list first, so one list cannot gather the TCP and UDP options together.
	FillTunnelOptions(options, wxT("_TCP"), I2PNbTCPTunnes);
	return options;
}

CPreferenceStore::OptionMap& CPreferenceStore::GetUdpTunnelOptions(OptionMap& options)
{
	FillTunnelOptions(options, wxT("_UDP"), I2PNbUDPTunnes);
	return options;
}
