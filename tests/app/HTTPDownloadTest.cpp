#include "app/HTTPDownload.h"

#include "app/AppCommon.h"
#include "support/FileContents.h"

#include "HTTPFetchFixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using tolvo_test::CapturedLog;
using tolvo_test::FetchApp;
using tolvo_test::HttpProxyDouble;
using tolvo_test::HttpRoute;
using tolvo_test::PathExists;
using tolvo_test::ProxyScope;
using tolvo_test::PumpUntil;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

std::string Pattern(size_t size)
{
	std::string bytes(size, '\0');
	for (size_t i = 0; i < size; ++i) {
		bytes[i] = static_cast<char>('a' + i % 23);
	}
	return bytes;
}

// A listener as the progress dialog would be, recording what it is told.
class RecordingListener : public CHTTPDownloadListener {
public:
	std::vector<std::pair<int64_t, int64_t>> progress;
	std::vector<int32_t> finished;

protected:
	void OnProgress(int64_t total, int64_t received) override { progress.emplace_back(total, received); }
	void OnFinished(int32_t result) override { finished.push_back(result); }
};

// Installs a listener factory for the scope; the test deletes the listeners.
class ListenerScope {
public:
	ListenerScope()
	{
		SetHTTPListenerFactory([this](int32_t, const wxString&) {
			RecordingListener* listener = new RecordingListener;
			listeners.push_back(listener);
			return listener;
		});
	}
	~ListenerScope() { SetHTTPListenerFactory(nullptr); }

	std::vector<RecordingListener*> listeners;
};

class HTTPFetch : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(m_proxy.Start());
		m_scope.reset(new ProxyScope(m_proxy));
		m_app.reset(new FetchApp(m_dir.Path()));
	}

	void TearDown() override
	{
		StopAllHTTPDownloads();
		m_app.reset();
		m_scope.reset();
	}

	wxString Temp(const char* name = "fetch.download") const { return wxString(m_dir.File(name)); }

	// Runs one fetch without a dialog and waits for its end.
	tolvo_test::FetchEnd Fetch(const wxString& url, int32_t kind = HTTP_ServerMet, const wxString& temp = wxString())
	{
		const size_t before = m_app->ends.size();
		EXPECT_TRUE(StartHTTPDownload(kind, url, temp.empty() ? Temp() : temp, Temp("target"), false, false));
		EXPECT_TRUE(m_app->WaitForEnds(before + 1));
		return m_app->ends.size() > before ? m_app->ends[before] : tolvo_test::FetchEnd{99, 0, wxString()};
	}

	void SetIdleTimeout(uint32_t ms)
	{
		HTTPDownloadLimits limits = CHTTPDownloadThread::GetLimits();
		limits.idleTimeoutMs = ms;
		CHTTPDownloadThread::SetLimits(limits);
	}

	TempDir m_dir;
	HttpProxyDouble m_proxy;
	std::unique_ptr<ProxyScope> m_scope;
	std::unique_ptr<FetchApp> m_app;
};

} // namespace

TEST(HTTPURL, OnlyPlainHttpURLsAreAccepted)
{
	struct Case {
		const char* url;
		bool ok;
		const char* requestURI;
		const char* hostHeader;
		uint16_t port;
	};
	const Case cases[] = {
		{"http://lists.i2p/ipfilter.dat", true, "http://lists.i2p/ipfilter.dat", "lists.i2p", 80},
		{"HTTP://Lists.I2P:8080/a/b?c=d#frag", true, "http://lists.i2p:8080/a/b?c=d", "lists.i2p:8080", 8080},
		{"http://abc.b32.i2p", true, "http://abc.b32.i2p/", "abc.b32.i2p", 80},
		{"http://host.i2p?q=1", true, "http://host.i2p/?q=1", "host.i2p", 80},
		{"https://lists.i2p/x", false, "", "", 0},
		{"ftp://lists.i2p/x", false, "", "", 0},
		{"file:///etc/passwd", false, "", "", 0},
		{"http:///nohost", false, "", "", 0},
		{"http://user:secret@lists.i2p/x", false, "", "", 0},
		{"http://lists.i2p:0/x", false, "", "", 0},
		{"http://lists.i2p:65536/x", false, "", "", 0},
		{"http://lists.i2p:80x/x", false, "", "", 0},
		{"http://lists.i2p/a b", false, "", "", 0},
		{"http://lists.i2p/x\r\nX-Injected: 1", false, "", "", 0},
		{"http://[::1]/x", false, "", "", 0},
		{"http://-bad.i2p/", false, "", "", 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.url);
		HTTPTarget target;
		ASSERT_EQ(c.ok, ParseHTTPURL(wxString(c.url), target));
		if (c.ok) {
			EXPECT_EQ(wxString(c.requestURI), target.requestURI);
			EXPECT_EQ(wxString(c.hostHeader), target.hostHeader);
			EXPECT_EQ(c.port, target.port);
		}
	}
	HTTPTarget target;
	EXPECT_FALSE(ParseHTTPURL(wxString::FromUTF8("http://b\xC3\xBC" "cher.i2p/"), target));
}

// The answer reader gives the same outcome and the same body whether the
// bytes arrive at once or one at a time.
TEST(HTTPResponseReader, OutcomeDoesNotDependOnHowTheBytesArrive)
{
	struct Case {
		const char* answer;
		HTTPReadStatus status; // at the end of the bytes
		int code;
		const char* body;
	};
	const Case cases[] = {
		{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", HTTP_READ_COMPLETE, 200, "hello"},
		{"HTTP/1.0 200 OK\n\nuntil closed", HTTP_READ_MORE, 200, "until closed"},
		{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", HTTP_READ_COMPLETE, 204, ""},
		{"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", HTTP_READ_REFUSED, 404, ""},
		{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", HTTP_READ_MORE, 200, "short"},
		{"HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", HTTP_READ_TOO_LARGE, 200, ""},
		{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\ncontent-length: 5\r\n\r\nabcd", HTTP_READ_UNREADABLE, 0, ""},
		{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", HTTP_READ_UNREADABLE, 0, ""},
		{"SSH-2.0-OpenSSH\r\n\r\n", HTTP_READ_UNREADABLE, 0, ""},
	};
	HTTPDownloadLimits limits;
	limits.maxSize = 100;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.answer);
		const std::string answer = c.answer;
		for (size_t step : {answer.size(), size_t(1)}) {
			HTTPResponseReader reader(limits);
			std::string body;
			HTTPReadStatus status = HTTP_READ_MORE;
			for (size_t offset = 0; offset < answer.size() && status == HTTP_READ_MORE; offset += step) {
				const char* out = nullptr;
				size_t length = 0;
				status = reader.Feed(answer.data() + offset, std::min(step, answer.size() - offset), out, length);
				body.append(out ? out : "", length);
			}
			EXPECT_EQ(c.status, status) << step;
			EXPECT_EQ(c.code, reader.GetStatus()) << step;
			EXPECT_EQ(std::string(c.body), body) << step;
			EXPECT_EQ(body.size(), reader.GetBodyReceived()) << step;
		}
	}

	// Without its end the header may not grow past its bound.
	limits.maxHeaderSize = 64;
	HTTPResponseReader reader(limits);
	const std::string line = "X-Padding: " + std::string(20, 'a') + "\r\n";
	const char* out = nullptr;
	size_t length = 0;
	EXPECT_EQ(HTTP_READ_MORE, reader.Feed("HTTP/1.1 200 OK\r\n", 17, out, length));
	EXPECT_EQ(HTTP_READ_MORE, reader.Feed(line.data(), line.size(), out, length));
	EXPECT_EQ(HTTP_READ_UNREADABLE, reader.Feed(line.data(), line.size(), out, length));
	// An ended reader takes nothing more.
	EXPECT_EQ(HTTP_READ_MORE, reader.Feed("\r\n\r\nbody", 8, out, length));
	EXPECT_EQ(0u, length);
}

TEST(HTTPEvents, PayloadsSurvivePacking)
{
	for (int32_t result : {0, 1, -1}) {
		for (int32_t kind : {1, 5}) {
			CVeskInternalEvent event(VESK_EVT_HTTP_FINISHED, nullptr, wxString(), PackHTTPFinished(result, kind));
			EXPECT_EQ(result, GetHTTPResult(event));
			EXPECT_EQ(kind, GetHTTPKind(event));
		}
	}
	CVeskInternalEvent unknown(VESK_EVT_HTTP_PROGRESS, nullptr, wxString(), PackHTTPProgress(-1, 70000));
	EXPECT_EQ(-1, GetHTTPProgressTotal(unknown));
	EXPECT_EQ(70000, GetHTTPProgressReceived(unknown));
	CVeskInternalEvent known(VESK_EVT_HTTP_PROGRESS, nullptr, wxString(), PackHTTPProgress(64 << 20, 64 << 20));
	EXPECT_EQ(64 << 20, GetHTTPProgressTotal(known));
	EXPECT_EQ(64 << 20, GetHTTPProgressReceived(known));

	EXPECT_EQ(wxT("( 0 bytes / Unknown )"), CHTTPDownloadListener::FormatProgress(-1, 0));
	EXPECT_EQ(wxT("( 1 kB / Unknown )"), CHTTPDownloadListener::FormatProgress(0, 1024));
	EXPECT_EQ(wxT("( 1 kB / 2 kB )"), CHTTPDownloadListener::FormatProgress(2048, 1024));
}

TEST_F(HTTPFetch, GoesOnlyToTheProxyWithAnAbsoluteRequest)
{
	// The environment's proxy settings point elsewhere; they must not count.
	setenv("http_proxy", "http://127.0.0.1:9/", 1);
	setenv("HTTP_PROXY", "http://127.0.0.1:9/", 1);
	const std::string body = Pattern(5000);
	m_proxy.Serve("http://lists.i2p:8080/path/list.dat?x=1", body);

	const wxString url = wxT("HTTP://Lists.I2P:8080/path/list.dat?x=1#part");
	const tolvo_test::FetchEnd end = Fetch(url, HTTP_ServerMet);
	unsetenv("http_proxy");
	unsetenv("HTTP_PROXY");

	EXPECT_EQ(HTTP_Success, end.result);
	EXPECT_EQ(HTTP_ServerMet, end.kind);
	EXPECT_EQ(url, end.url);
	EXPECT_EQ(body, ReadFileBytes(m_dir.File("fetch.download")));
	ASSERT_EQ(1u, m_proxy.Requests().size());
	const std::string head = m_proxy.Requests()[0];
	EXPECT_EQ("GET http://lists.i2p:8080/path/list.dat?x=1 HTTP/1.0", m_proxy.RequestLines()[0]);
	EXPECT_NE(std::string::npos, head.find("\r\nHost: lists.i2p:8080"));
	EXPECT_EQ(1u, m_proxy.ConnectionCount());
	EXPECT_EQ(0u, GetRunningHTTPDownloadCount());
}

TEST_F(HTTPFetch, AnswersAndTheirResults)
{
	const std::string body = Pattern(5000);
	auto cut = [&body](size_t after) {
		HttpRoute route = HttpRoute::File(body);
		route.cutAfter = after;
		return route;
	};
	auto withHeaders = [&body](const char* headers) {
		HttpRoute route = HttpRoute::File(body, false);
		route.extraHeaders = headers;
		return route;
	};
	HttpRoute redirect = HttpRoute::File(std::string());
	redirect.status = 302;
	redirect.reason = "Found";
	redirect.extraHeaders = "Location: http://elsewhere.i2p/\r\n";

	struct Case {
		const char* name;
		HttpRoute route;
		uint64_t maxSize; // 0: the default
		int32_t result;
		const char* log;
	};
	const Case cases[] = {
		{"with length", HttpRoute::File(body), 0, HTTP_Success, nullptr},
		{"without length, until closed", HttpRoute::File(body, false), 0, HTTP_Success, "Downloaded 5000 bytes"},
		{"empty body", HttpRoute::File(std::string()), 0, HTTP_Success, nullptr},
		{"exactly the size limit", HttpRoute::File(body), 5000, HTTP_Success, nullptr},
		{"not found", HttpRoute::NotFound(), 0, HTTP_Error, "returned: 404 - Error (0)!"},
		{"proxy error page", HttpRoute::HtmlPage(503), 0, HTTP_Error, "returned: 503 - Error (0)!"},
		{"redirect", redirect, 0, HTTP_Error, "returned: 302 - Error (0)!"},
		{"closed early", cut(1000), 0, HTTP_Error, "Expected 5000 bytes, but downloaded 1000 bytes"},
		{"closed before the body", cut(0), 0, HTTP_Error, "Expected 5000 bytes, but downloaded 0 bytes"},
		{"chunked answer", withHeaders("Transfer-Encoding: chunked\r\n"), 0, HTTP_Error, "cannot be read"},
		{"two lengths", withHeaders("Content-Length: 10\r\nContent-Length: 11\r\n"), 0, HTTP_Error, "cannot be read"},
		{"bad length", withHeaders("Content-Length: -5\r\n"), 0, HTTP_Error, "cannot be read"},
		{"too large by its length", HttpRoute::File(body), 4999, HTTP_Error, "is larger than"},
		{"too large without length", HttpRoute::File(body, false), 4999, HTTP_Error, "is larger than"},
	};
	int index = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		HTTPDownloadLimits limits = CHTTPDownloadThread::GetLimits();
		limits.maxSize = c.maxSize ? c.maxSize : HTTPDownloadLimits().maxSize;
		CHTTPDownloadThread::SetLimits(limits);
		const std::string url = "http://case" + std::to_string(index++) + ".i2p/file";
		m_proxy.SetRoute(url, c.route);

		CapturedLog log;
		const tolvo_test::FetchEnd end = Fetch(wxString(url));
		EXPECT_EQ(c.result, end.result);
		if (c.log) {
			EXPECT_TRUE(log.Contains(c.log)) << log.Text();
		}
		// Only a complete download is left behind.
		if (c.result == HTTP_Success) {
			EXPECT_EQ(c.route.body, ReadFileBytes(m_dir.File("fetch.download")));
		} else {
			EXPECT_FALSE(PathExists(m_dir.File("fetch.download")));
		}
		std::remove(m_dir.File("fetch.download").c_str());
	}
}

TEST_F(HTTPFetch, RequestsThatMustNotReachTheProxy)
{
	struct Case {
		const char* url;
		const char* temp; // null: the fixture's
		int32_t result;
		const char* log;
	};
	const Case cases[] = {
		{"https://lists.i2p/x", nullptr, HTTP_Error, "Only http:// addresses"},
		{"ftp://lists.i2p/x", nullptr, HTTP_Error, "Only http:// addresses"},
		{"http://user:pw@lists.i2p/x", nullptr, HTTP_Error, "Only http:// addresses"},
		{"http://lists.i2p/x\r\nX-Injected: yes", nullptr, HTTP_Error, "Only http:// addresses"},
		{"", nullptr, HTTP_NotCompleted, "The URL to download can't be empty"},
		{"http://lists.i2p/x", "missing/dir/file", HTTP_NotCompleted, "Unable to create destination file"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.url);
		CapturedLog log;
		const wxString temp = c.temp ? Temp(c.temp) : Temp();
		const tolvo_test::FetchEnd end = Fetch(wxString(c.url), HTTP_ServerMet, temp);
		EXPECT_EQ(c.result, end.result);
		EXPECT_TRUE(log.Contains(c.log)) << log.Text();
		EXPECT_FALSE(PathExists(std::string(temp.ToUTF8())));
	}
	EXPECT_EQ(0u, m_proxy.ConnectionCount());
}

TEST_F(HTTPFetch, SilenceIsGivenUpAfterTheIdleTimeOut)
{
	SetIdleTimeout(200);
	HttpRoute silent;
	silent.silent = true;
	HttpRoute stalls = HttpRoute::File(Pattern(5000));
	stalls.cutAfter = 1000;
	stalls.holdAfterCut = true;
	m_proxy.SetRoute("http://silent.i2p/", silent);
	m_proxy.SetRoute("http://stalls.i2p/", stalls);

	for (const char* url : {"http://silent.i2p/", "http://stalls.i2p/"}) {
		SCOPED_TRACE(url);
		CapturedLog log;
		EXPECT_EQ(HTTP_Error, Fetch(wxString(url)).result);
		EXPECT_TRUE(log.Contains("download abandoned")) << log.Text();
		EXPECT_FALSE(PathExists(m_dir.File("fetch.download")));
	}

	// Nothing listens where the proxy should be.
	const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	ASSERT_EQ(0, ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
	ASSERT_EQ(0, ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length));
	::close(probe);
	CPreferenceStore::Proxy.port = ntohs(address.sin_port);
	CapturedLog log;
	EXPECT_EQ(HTTP_Error, Fetch(wxT("http://lists.i2p/x")).result);
	EXPECT_TRUE(log.Contains("returned: 0 - Error")) << log.Text();
}

TEST_F(HTTPFetch, ListenerFollowsTheFetchToItsEnd)
{
	ListenerScope scope;
	const std::string body = Pattern(200000);
	m_proxy.Serve("http://big.i2p/list", body);

	ASSERT_TRUE(StartHTTPDownload(HTTP_NodesDat, wxT("http://big.i2p/list"), Temp(), Temp("target"), true, false));
	ASSERT_EQ(1u, scope.listeners.size());
	RecordingListener* listener = scope.listeners[0];
	ASSERT_NE(nullptr, listener->GetThread());
	ASSERT_TRUE(PumpUntil([listener] { return !listener->finished.empty(); }));

	EXPECT_EQ(std::vector<int32_t>{HTTP_Success}, listener->finished);
	ASSERT_FALSE(listener->progress.empty());
	int64_t last = 0;
	for (const std::pair<int64_t, int64_t>& step : listener->progress) {
		EXPECT_EQ(200000, step.first);
		EXPECT_GT(step.second, last);
		last = step.second;
	}
	EXPECT_EQ(200000, last);
	EXPECT_EQ(body, ReadFileBytes(m_dir.File("fetch.download")));
	ASSERT_TRUE(m_app->WaitForEnds(1));
	EXPECT_EQ(HTTP_Success, m_app->ends[0].result);
	// The listener owns the finished thread and frees it.
	delete listener;
}

TEST_F(HTTPFetch, CancelledFetchEndsWithMinusOneAndLeavesNoFile)
{
	ListenerScope scope;
	HttpRoute route = HttpRoute::File(Pattern(100000));
	route.cutAfter = 5000;
	route.holdAfterCut = true;
	m_proxy.SetRoute("http://slow.i2p/nodes.dat", route);

	ASSERT_TRUE(StartHTTPDownload(HTTP_NodesDat, wxT("http://slow.i2p/nodes.dat"), Temp(), Temp("target"), true,
		false));
	ASSERT_EQ(1u, scope.listeners.size());
	RecordingListener* listener = scope.listeners[0];
	ASSERT_TRUE(PumpUntil([listener] {
		return !listener->progress.empty() && listener->progress.back().second == 5000;
	}));
	EXPECT_EQ(100000, listener->progress.back().first);

	CapturedLog log;
	listener->Cancel();
	EXPECT_EQ(nullptr, listener->GetThread());
	EXPECT_TRUE(log.Contains("HTTP download cancelled"));
	ASSERT_TRUE(m_app->WaitForEnds(1));
	EXPECT_EQ(HTTP_NotCompleted, m_app->ends[0].result);
	EXPECT_EQ(HTTP_NodesDat, m_app->ends[0].kind);
	ASSERT_TRUE(PumpUntil([listener] { return !listener->finished.empty(); }));
	EXPECT_EQ(std::vector<int32_t>{HTTP_NotCompleted}, listener->finished);
	EXPECT_FALSE(PathExists(m_dir.File("fetch.download")));
	delete listener;
}

TEST_F(HTTPFetch, StopAllEndsDetachedAndJoinableFetches)
{
	ListenerScope scope;
	HttpRoute silent;
	silent.silent = true;
	HttpRoute stalls = HttpRoute::File(Pattern(100000));
	stalls.cutAfter = 3000;
	stalls.holdAfterCut = true;
	m_proxy.SetRoute("http://tolvo.i2p/lastversion", silent);
	m_proxy.SetRoute("http://tolvo.i2p/nodes2.dat", stalls);

	// A version check (detached, no dialog) and a nodes download with its
	// dialog, both hanging.
	ASSERT_TRUE(StartHTTPDownload(HTTP_VersionCheck, VersionCheckURL, Temp("last_version_check"),
		Temp("last_version_check"), false, true));
	ASSERT_TRUE(StartHTTPDownload(HTTP_NodesDat, wxT("http://tolvo.i2p/nodes2.dat"), Temp("nodes.dat.download"),
		Temp("nodes.dat"), true, false));
	ASSERT_EQ(1u, scope.listeners.size());
	ASSERT_TRUE(PumpUntil([this] { return m_proxy.Requests().size() == 2; }));
	EXPECT_EQ(2u, GetRunningHTTPDownloadCount());

	StopAllHTTPDownloads();
	EXPECT_EQ(0u, GetRunningHTTPDownloadCount());
	ASSERT_TRUE(m_app->WaitForEnds(2));
	for (const tolvo_test::FetchEnd& end : m_app->ends) {
		EXPECT_EQ(HTTP_NotCompleted, end.result);
	}
	EXPECT_FALSE(PathExists(m_dir.File("last_version_check")));
	EXPECT_FALSE(PathExists(m_dir.File("nodes.dat.download")));
	ASSERT_TRUE(PumpUntil([this] { return m_proxy.OpenConnections() == 0; }));
	// The dialog's thread has ended; deleting the dialog frees it.
	delete scope.listeners[0];
}

TEST_F(HTTPFetch, SuccessfulURLsAreRememberedPerKind)
{
	CPreferenceStore& preferences = *m_app->preferences;
	m_proxy.Serve("http://lists.i2p/good", "data");
	const tolvo_test::FetchEnd good = Fetch(wxT("http://lists.i2p/good"), HTTP_ServerMetAuto);
	CVeskInternalEvent goodEvent(VESK_EVT_HTTP_FINISHED, nullptr, good.url, PackHTTPFinished(good.result, good.kind));
	// Kind 3 belongs to the server list: handed back to the caller.
	EXPECT_FALSE(HandleHTTPDownloadFinished(goodEvent));
	EXPECT_EQ(wxT("http://lists.i2p/good"), preferences.GetLastHTTPDownloadURL(HTTP_ServerMetAuto));

	const tolvo_test::FetchEnd bad = Fetch(wxT("http://lists.i2p/missing"), HTTP_ServerMetAuto);
	CVeskInternalEvent badEvent(VESK_EVT_HTTP_FINISHED, nullptr, bad.url, PackHTTPFinished(bad.result, bad.kind));
	EXPECT_FALSE(HandleHTTPDownloadFinished(badEvent));
	EXPECT_EQ(wxT("http://lists.i2p/good"), preferences.GetLastHTTPDownloadURL(HTTP_ServerMetAuto));

	// Only-if-newer notes the target's time when the URL is the remembered
	// one and the target exists.
	WriteFileBytes(m_dir.File("target"), "old");
	struct Case {
		const wxChar* url;
		bool targetExists;
		bool noted;
	};
	const Case cases[] = {
		{wxT("http://lists.i2p/good"), true, true},
		{wxT("http://lists.i2p/other"), true, false},
		{wxT("http://lists.i2p/good"), false, false},
	};
	for (const Case& c : cases) {
		const wxString target = c.targetExists ? Temp("target") : Temp("no-target");
		std::unique_ptr<CHTTPDownloadThread> fetch(
			new CHTTPDownloadThread(HTTP_ServerMetAuto, c.url, Temp(), target, false, true));
		EXPECT_EQ(c.noted, fetch->GetTargetModificationTime() != -1) << c.url;
	}
	EXPECT_EQ(0u, GetRunningHTTPDownloadCount());
}

TEST(VersionCheck, VersionsCompareAsTuples)
{
	struct Case {
		uint32_t a[3];
		uint32_t b[3];
		int expected;
	};
	const Case cases[] = {
		{{2, 3, 2}, {2, 3, 2}, 0},
		{{2, 3, 3}, {2, 3, 2}, 1},
		{{2, 3, 1}, {2, 3, 2}, -1},
		{{3, 0, 0}, {2, 99, 99}, 1},
		// Where a packed 7/3/7-bit form collides: 2.3.8 against 2.4.0 and
		// 2.128.0 against 3.0.0.
		{{2, 3, 8}, {2, 4, 0}, -1},
		{{2, 128, 0}, {3, 0, 0}, -1},
		{{2, 3, 100}, {2, 3, 2}, 1},
	};
	for (const Case& c : cases) {
		EXPECT_EQ(c.expected, CompareVersions(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]))
			<< c.a[0] << "." << c.a[1] << "." << c.a[2];
	}

	struct Text {
		const char* text;
		bool ok;
		uint32_t major, minor, patch;
	};
	const Text texts[] = {
		{"2.3.2", true, 2, 3, 2},
		{"10.20.30.40", true, 10, 20, 30},
		{"2.3", false, 0, 0, 0},
		{"2.x.1", false, 0, 0, 0},
		{"2..1", false, 0, 0, 0},
		{"", false, 0, 0, 0},
		{"<html>", false, 0, 0, 0},
		{"9999999999.0.0", false, 0, 0, 0},
	};
	for (const Text& t : texts) {
		uint32_t major = 0, minor = 0, patch = 0;
		EXPECT_EQ(t.ok, ParseVersionText(wxString(t.text), major, minor, patch)) << t.text;
		if (t.ok) {
			EXPECT_EQ(t.major, major);
			EXPECT_EQ(t.minor, minor);
			EXPECT_EQ(t.patch, patch);
		}
	}
}

TEST(VersionCheck, FileOutcomes)
{
	TempDir dir;
	const wxString configDir = wxString(dir.Path()) + wxT("/");
	const std::string file = dir.File("last_version_check");
	ASSERT_EQ(wxString(wxT("2.3.2")), wxString(TolvoVersion));
	struct Case {
		const char* content; // null: no file
		int32_t result;
		const char* log;
		const char* notLog;
	};
	const Case cases[] = {
		{"2.3.2\n", HTTP_Success, "Your copy of Tolvo is up to date.", "outdated"},
		{"2.3.2\r\nextra line\n", HTTP_Success, "Your copy of Tolvo is up to date.", "outdated"},
		{"2.3.1", HTTP_Success, "Your copy of Tolvo is up to date.", "outdated"},
		{"2.3.3\n", HTTP_Success, "Your Tolvo version is 2.3.2 and the latest version is 2.3.3", "up to date"},
		{"\xEF\xBB\xBF" "3.0.0\n", HTTP_Success, "You are using an outdated version of Tolvo!", "up to date"},
		{"2.3\n", HTTP_Success, "Corrupted version check file", "up to date"},
		{"<html><body>Website Unreachable</body></html>", HTTP_Success, "Corrupted version check file", "outdated"},
		{"", HTTP_Success, "Corrupted version check file", "up to date"},
		{nullptr, HTTP_Success, "Failed to open the downloaded version check file", "up to date"},
		{nullptr, HTTP_Error, "Failed to download the version check file", "Corrupted"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.content ? c.content : "(none)");
		if (c.content) {
			WriteFileBytes(file, c.content);
		}
		CapturedLog log;
		OnVersionCheckFinished(c.result, configDir);
		EXPECT_TRUE(log.Contains(c.log)) << log.Text();
		EXPECT_FALSE(log.Contains(c.notLog)) << log.Text();
		EXPECT_FALSE(PathExists(file));
	}
}

TEST_F(HTTPFetch, VersionCheckFetchesTheNoticeWhenSwitchedOn)
{
	const bool saved = CPreferenceStore::NewVersionCheck;
	const wxString configDir = wxString(m_dir.Path()) + wxT("/");
	m_proxy.Serve("http://tolvo.i2p/lastversion", "2.4.0\n");

	CPreferenceStore::NewVersionCheck = false;
	EXPECT_FALSE(StartVersionCheck(configDir));
	CPreferenceStore::NewVersionCheck = true;
	ASSERT_TRUE(StartVersionCheck(configDir));
	ASSERT_TRUE(m_app->WaitForEnds(1));
	CPreferenceStore::NewVersionCheck = saved;
	EXPECT_EQ(HTTP_VersionCheck, m_app->ends[0].kind);

	CapturedLog log;
	OnVersionCheckFinished(m_app->ends[0].result, configDir);
	EXPECT_TRUE(log.Contains("the latest version is 2.4.0")) << log.Text();
	EXPECT_EQ(1u, m_proxy.ConnectionCount());
}

TEST(NodesDownload, OnlyAUsableFileReplacesNodesDat)
{
	TempDir dir;
	const wxString configDir = wxString(dir.Path()) + wxT("/");
	const std::string current("\x00\x00\x00\x00\x02\x00\x00\x00", 8);
	const std::string fresh("\x00\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00", 12);
	struct Case {
		const char* name;
		std::string download;
		int32_t result;
		bool replaced;
		const char* log;
	};
	const Case cases[] = {
		{"failed fetch", fresh, HTTP_Error, false, "Failed to download the nodes list."},
		{"proxy page", "<html><body>Website Unreachable</body></html>", HTTP_Success, false, "no nodes file"},
		{"empty", std::string(), HTTP_Success, false, "no nodes file"},
		{"nodes file", fresh, HTTP_Success, true, nullptr},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		WriteFileBytes(dir.File("nodes.dat"), current);
		if (c.result == HTTP_Success) {
			WriteFileBytes(dir.File("nodes.dat.download"), c.download);
		}
		CapturedLog log;
		OnNodesDownloadFinished(c.result, configDir);
		EXPECT_EQ(c.replaced ? fresh : current, ReadFileBytes(dir.File("nodes.dat")));
		EXPECT_FALSE(PathExists(dir.File("nodes.dat.download")));
		if (c.log) {
			EXPECT_TRUE(log.Contains(c.log)) << log.Text();
		}
	}
}
