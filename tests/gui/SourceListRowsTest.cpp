// The rows of the source list against a plain model of (download, client)
// pairs: showing and hiding downloads, new sources, sources going one by
// one and many at once, refreshes and sorts by several columns, in a fixed
// table of steps and in a long generated sequence. After each step the
// list holds exactly the model's pairs, each once, its count says so, and
// after a sort the rows are in order.

#include "GuiTestSupport.h"

#include "base/I2PAddress.h"
#include "files/PartFile.h"
#include "gui/SourceListCtrl.h"
#include "peers/PeerClient.h"

#include <gtest/gtest.h>

#include <wx/frame.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

CI2PAddress Destination(uint32_t code)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	for (int i = 0; i < 4; ++i) {
		raw[i] = static_cast<uint8_t>(code >> (8 * i));
	}
	raw[10] = 0x5A;
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

class ListedClient : public CPeerClient {
public:
	ListedClient(uint32_t code, CPartFile* file) : CPeerClient(Destination(code), CI2PAddress(), file, 1) {}
};

// Downloads with sources of their own (the first one, halved, still more
// than the 32 rows that are removed one at a time), and clients that are
// nobody's source yet.
constexpr int SourceCounts[] = {80, 12, 7, 3};
constexpr int Downloads = sizeof(SourceCounts) / sizeof(SourceCounts[0]);
constexpr int Strangers = 10;

typedef std::pair<const CKnownFile*, uint32_t> Pair;

class SourceListRows : public ::testing::Test {
protected:
	void SetUp() override
	{
		frame = new wxFrame(nullptr, wxID_ANY, wxT("sources"), wxDefaultPosition, wxSize(900, 500));
		list = new CSourceListCtrl(frame);
		uint32_t code = 0x1000;
		for (int d = 0; d < Downloads; ++d) {
			std::unique_ptr<CPartFile> file(new CPartFile());
			file->SetFileName(CFilePath(wxString::Format(wxT("download-%d.bin"), d)));
			file->SetFileSize(9728000ull * (d + 1));
			for (int s = 0; s < SourceCounts[d]; ++s) {
				CClientRef client(new ListedClient(code++, file.get()));
				// Names that sort differently from the order of arrival.
				client->SetUserName(wxString::Format(wxT("user %02u"), unsigned((code * 37) % 97)));
				file->InsertSource(client);
			}
			files.push_back(std::move(file));
		}
		for (int s = 0; s < Strangers; ++s) {
			CClientRef client(new ListedClient(code++, nullptr));
			client->SetUserName(wxString::Format(wxT("stranger %d"), s));
			strangers.push_back(client);
		}
	}

	void TearDown() override
	{
		list->ShowFilesClients({});
		for (std::unique_ptr<CPartFile>& file : files) {
			const std::vector<CClientRef> refs(file->GetSourceList().begin(), file->GetSourceList().end());
			for (const CClientRef& ref : refs) {
				ref->ChangeRequestFile(nullptr);
				file->EraseSource(ref);
			}
		}
		frame->Destroy();
	}

	std::vector<CClientRef> SourcesOf(int download) const
	{
		return std::vector<CClientRef>(files[download]->GetSourceList().begin(), files[download]->GetSourceList().end());
	}

	// The model's effects of each operation, as the list should follow them.
	void Show(const std::vector<int>& downloads)
	{
		std::vector<CKnownFile*> shown;
		std::set<const CKnownFile*> shownSet;
		for (int d : downloads) {
			shown.push_back(files[d].get());
			shownSet.insert(files[d].get());
		}
		list->ShowFilesClients(shown);
		for (auto it = model.begin(); it != model.end();) {
			it = shownSet.count(it->first) ? std::next(it) : model.erase(it);
		}
		for (int d : downloads) {
			if (!modelShown.count(d)) {
				for (const CClientRef& ref : SourcesOf(d)) {
					model.insert(Pair(files[d].get(), ref->GetECID()));
				}
			}
		}
		modelShown = std::set<int>(downloads.begin(), downloads.end());
		// The list sorts itself after a change of the downloads shown.
		sorted = true;
	}
	void Insert(int download, const CClientRef& client)
	{
		list->InsertSourceRow(files[download].get(), client, AVAILABLE_SOURCE);
		// New rows go to the end, and the client's other rows change their
		// kind: the order holds again after the next sort.
		sorted = false;
		if (modelShown.count(download)) {
			model.insert(Pair(files[download].get(), client->GetECID()));
		}
	}
	// download -1: every row of the client.
	void Erase(const CClientRef& client, int download)
	{
		const CKnownFile* file = download < 0 ? nullptr : files[download].get();
		list->EraseSourceRows(client->GetECID(), file);
		for (auto it = model.begin(); it != model.end();) {
			const bool gone = it->second == client->GetECID() && (!file || it->first == file);
			it = gone ? model.erase(it) : std::next(it);
		}
	}
	void Forget(int download)
	{
		list->ForgetFile(files[download].get());
		modelShown.erase(download);
		for (auto it = model.begin(); it != model.end();) {
			it = it->first == files[download].get() ? model.erase(it) : std::next(it);
		}
	}
	void Sort(unsigned column, unsigned order)
	{
		list->SetSortOrder(column, order);
		sorted = true;
	}

	// The list against the model.
	void Check(const std::string& step)
	{
		SCOPED_TRACE(step);
		std::multiset<Pair> rows;
		std::set<wxUIntPtr> records;
		for (long index = 0; index < list->GetItemCount(); ++index) {
			const wxUIntPtr data = list->GetItemData(index);
			ASSERT_NE(data, 0u) << index;
			EXPECT_TRUE(records.insert(data).second) << "a record on two rows, row " << index;
			const auto* row = reinterpret_cast<const CGenericClientListCtrl::ClientRow*>(data);
			ASSERT_TRUE(row->client);
			EXPECT_EQ(row->ecid, row->client->GetECID());
			rows.insert(Pair(row->file, row->ecid));
			if (sorted) {
				EXPECT_TRUE(list->IsRowInOrder(index)) << "row " << index << " out of order";
			}
		}
		EXPECT_EQ(rows, std::multiset<Pair>(model.begin(), model.end()));
		EXPECT_EQ(list->GetRowTotal(), static_cast<int>(model.size()));
		EXPECT_EQ(list->GetItemCount(), static_cast<int>(model.size()));
	}

	wxFrame* frame = nullptr;
	CSourceListCtrl* list = nullptr;
	std::vector<std::unique_ptr<CPartFile>> files;
	std::vector<CClientRef> strangers;
	std::set<Pair> model;
	std::set<int> modelShown;
	bool sorted = false;
};

TEST_F(SourceListRows, FollowATableOfShowsInsertsErasuresAndSorts)
{
	struct Step {
		const char* name;
		std::function<void()> run;
	};
	const std::vector<Step> steps = {
		{"all downloads shown", [&] { Show({0, 1, 2, 3}); }},
		{"the first source of each download goes",
			[&] {
				for (int d = 0; d < Downloads; ++d) {
					Erase(SourcesOf(d).front(), d);
				}
			}},
		{"sorted by user name", [&] { Sort(0, 0); }},
		{"sources at both ends of the sorted rows go",
			[&] {
				const auto* first = reinterpret_cast<const CGenericClientListCtrl::ClientRow*>(list->GetItemData(0));
				const auto* last = reinterpret_cast<const CGenericClientListCtrl::ClientRow*>(
					list->GetItemData(list->GetItemCount() - 1));
				const CClientRef a = first->client;
				const CClientRef b = last->client;
				Erase(a, -1);
				Erase(b, -1);
			}},
		{"strangers come to the first and the third download",
			[&] {
				Insert(0, strangers[0]);
				Insert(2, strangers[1]);
				Insert(2, strangers[0]);
			}},
		{"a stranger of two downloads goes from one of them", [&] { Erase(strangers[0], 2); }},
		{"refreshes of every row of a download change no row",
			[&] {
				for (const CClientRef& ref : SourcesOf(1)) {
					list->RefreshSourceRows(ref->GetECID(), AVAILABLE_SOURCE);
				}
				sorted = false;
			}},
		{"sorted by user name, descending", [&] { Sort(0, SortDescending); }},
		{"every other source of the first download goes, one by one",
			[&] {
				const std::vector<CClientRef> sources = SourcesOf(0);
				for (size_t i = 0; i < sources.size(); i += 2) {
					Erase(sources[i], 0);
				}
			}},
		{"the second download hidden", [&] { Show({0, 2, 3}); }},
		{"a source of the hidden download is no row", [&] { Insert(1, strangers[2]); }},
		{"a download of more than 32 rows forgotten at once", [&] { Forget(0); }},
		{"the remaining sources of the third download go, then it comes back",
			[&] {
				for (const CClientRef& ref : SourcesOf(2)) {
					Erase(ref, 2);
				}
				Show({1, 3});
				Show({1, 2, 3});
			}},
		{"sorted by the file name column, then new rows at the end", [&] {
			 Sort(8, 0);
			 Insert(3, strangers[3]);
			 Insert(3, strangers[4]);
		 }},
		{"a new row goes again", [&] { Erase(strangers[4], -1); }},
		{"nothing shown", [&] { Show({}); }},
	};
	for (const Step& step : steps) {
		step.run();
		Check(step.name);
		if (HasFatalFailure()) {
			return;
		}
	}
}

// A long mixed sequence from a fixed seed, so that erasures land before,
// between and after rows counted, appended and sorted in every order.
TEST_F(SourceListRows, FollowAGeneratedSequenceOfSmallChanges)
{
	Show({0, 1, 2, 3});
	Check("start");
	uint32_t seed = 12345;
	auto next = [&seed](uint32_t below) {
		seed = seed * 1103515245u + 12345u;
		return (seed >> 16) % below;
	};
	for (int step = 0; step < 400; ++step) {
		const uint32_t kind = next(10);
		std::string name;
		if (kind < 5) {
			const int d = static_cast<int>(next(Downloads));
			const std::vector<CClientRef> sources = SourcesOf(d);
			const CClientRef& client = sources[next(static_cast<uint32_t>(sources.size()))];
			const bool everyRow = next(2) == 0;
			Erase(client, everyRow ? -1 : d);
			name = "erase";
		} else if (kind < 8) {
			const int d = static_cast<int>(next(Downloads));
			const std::vector<CClientRef> sources = SourcesOf(static_cast<int>(next(Downloads)));
			Insert(d, next(3) == 0 ? strangers[next(Strangers)] : sources[next(static_cast<uint32_t>(sources.size()))]);
			name = "insert";
		} else if (kind == 8) {
			Sort(next(2) == 0 ? 0u : 8u, next(2) == 0 ? 0u : unsigned(SortDescending));
			name = "sort";
		} else {
			list->RefreshSourceRows(strangers[next(Strangers)]->GetECID(), AVAILABLE_SOURCE);
			sorted = false;
			name = "refresh";
		}
		Check("step " + std::to_string(step) + " (" + name + ")");
		if (HasFatalFailure() || HasNonfatalFailure()) {
			return;
		}
		if (model.size() < 20) {
			Show({});
			Show({0, 1, 2, 3});
		}
	}
}

} // namespace
