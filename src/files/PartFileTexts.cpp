#include "files/PartFile.h"

// Placeholder bodies: being written.

wxString CPartFile::GetStatusText() const { return wxString(); }
int CPartFile::GetStatusSortRank() const { return 0; }
int32_t CPartFile::GetRemainingSeconds() const { return -1; }
bool CPartFile::CanPreview() const { return false; }
bool CPartFile::MatchesCategoryFilter(int) const { return true; }
void CPartFile::OnCategoryRemoved(uint8_t) {}
void CPartFile::SetActiveTimeRunning(bool) {}
uint32_t CPartFile::GetDownloadActiveTime() const { return 0; }
uint16_t CPartFile::GetMetFileNumber() const { return 0; }
wxString CPartFile::BuildFeedbackText() const { return CKnownFile::BuildFeedbackText(); }
void CPartFile::RecalcSourceRatings() {}
void CPartFile::CollectSourceComments(std::vector<SourceCommentEntry>& entries) const { entries.clear(); }
