// The link texts of a file for the GUI's lists: the file record's name,
// size, hash and AICH master hash put into the link builders of
// app/LinkHandover.h, with the node itself as a source when it can be one.

#include "app/App.h"

#include "app/LinkHandover.h"
#include "base/Preferences.h"
#include "files/AICHHashTree.h"
#include "files/KnownFile.h"
#include "files/SHAHashSet.h"

namespace {

CLinkFileInfo LinkInfoOf(const CKnownFile& file, bool withAICH)
{
	CLinkFileInfo info;
	info.name = file.GetFileName();
	info.size = file.GetFileSize();
	info.hash = file.GetFileHash();
	const CSHAHashSet* hashSet = file.GetAICHHashset();
	if (withAICH && hashSet && hashSet->HasValidMasterHash()) {
		const AICHSetStatus status = hashSet->GetStatus();
		if (status == AICH_TRUSTED || status == AICH_VERIFIED || status == AICH_HASHSETCOMPLETE) {
			info.aichMasterHash = hashSet->GetMasterHash().GetBase32();
		}
	}
	return info;
}

} // namespace

wxString CdarnoApp::BuildED2KLink(const CKnownFile& file, bool addSource, bool hostnameSource,
	bool addCryptOptions) const
{
	const CLinkFileInfo info = LinkInfoOf(file, false);
	if (!addSource) {
		return ::BuildED2KLink(info);
	}
	const bool usable = IsNetworkConnected() && !IsUnreachable();
	const CLinkOwnSource source =
		CLinkOwnSource::FromPreferences(usable, GetTcpDestination().GetDestinationText(), hostnameSource);
	return ::BuildED2KLink(info, &source, addCryptOptions);
}

wxString CdarnoApp::BuildED2KAICHLink(const CKnownFile& file) const
{
	return ::BuildED2KAICHLink(LinkInfoOf(file, true));
}

wxString CdarnoApp::BuildMagnetLink(const CKnownFile& file) const
{
	return ::BuildMagnetLink(LinkInfoOf(file, false));
}
