// The metrics exporter: the exposition's content, its label handling, and its HTTP server.
#include "daemon/metrics_exporter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace quorle::daemon {
namespace {

namespace ctl = ::quorle::server::daemon::protocol;

// Four different values, so that a mix-up between the pool's families would show in the text.
std::map<std::string, ctl::DriverPoolState> OnePool() {
  ctl::DriverPoolState s;
  s.set_wanted(3);
  s.set_running(2);
  s.set_waiting(5);
  s.set_exited(7);
  return {{"python", s}};
}

// Sends `request` to 127.0.0.1:port and returns everything the server answers until it closes.
std::string Http(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect gives a text that matches no expected reply, so the calling test fails with a
  // readable message.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  // Bounds each wait for data to 10 s, so a server that neither answers nor closes cannot hang the
  // test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < request.size()) {
    // The send may take part of the request, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process;
    // whatever answer arrived is still read below.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  // Ends when the server closes (0) or on an error or timeout (-1).
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(MetricsExporter, CountsWhatTheCoreReports) {
  MetricsExporter m(OnePool);
  // Of the three durations, 3 ms and 1 ms fit under 0.005 s and 30 ms does not, so that cumulative
  // bucket holds 2 while the count is 3.
  m.ObserveRequest("python", 0, std::chrono::milliseconds(3));
  m.ObserveRequest("python", 0, std::chrono::milliseconds(30));
  m.ObserveRequest("python", 2, std::chrono::milliseconds(1));
  m.ObserveInstall("python", true, std::chrono::seconds(2));
  m.ObserveInstall("go", false, std::chrono::milliseconds(20));
  m.ObserveInstanceStart("python", true);
  m.ObserveInstanceStart("python", false);
  m.ObserveOutOfMemory("java");
  m.ObserveOutOfMemory("java");
  const std::string text = m.Text();
  for (const char* line : {
           R"(quorled_requests_total{language="python",status="ok"} 2)",
           R"(quorled_requests_total{language="python",status="fatal"} 1)",
           R"(quorled_request_duration_seconds_count{language="python"} 3)",
           R"(quorled_request_duration_seconds_bucket{language="python",le="0.005"} 2)",
           R"(quorled_driver_installs_total{language="python",result="ok"} 1)",
           R"(quorled_driver_installs_total{language="go",result="failed"} 1)",
           R"(quorled_driver_install_duration_seconds_sum{language="python"} 2)",
           R"(quorled_instance_starts_total{language="python"} 1)",
           R"(quorled_instance_start_failures_total{language="python"} 1)",
           R"(quorled_instance_out_of_memory_total{language="java"} 2)",
           R"(quorled_pool_wanted_instances{language="python"} 3)",
           R"(quorled_pool_running_instances{language="python"} 2)",
           R"(quorled_pool_waiting_requests{language="python"} 5)",
           R"(quorled_pool_exited_instances_total{language="python"} 7)",
           "# TYPE quorled_pool_exited_instances_total counter",
           "# TYPE quorled_request_duration_seconds histogram",
       }) {
    // On a failure, prints the missing line and the whole exposition.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(MetricsExporter, LabelValuesAreEscapedAndBounded) {
  MetricsExporter m([] { return std::map<std::string, ctl::DriverPoolState>{}; });
  // A quote, a backslash and a newline are the characters the text format escapes in label values;
  // a raw newline would break the line in two.
  m.ObserveRequest("a\"b\\c\nd", 1, std::chrono::milliseconds(1));
  EXPECT_NE(m.Text().find(R"(language="a\"b\\c\nd",status="error"} 1)"), std::string::npos)
      << m.Text();
  // Goes 50 names past the limit, on top of the odd name above, which already holds one of the 200
  // places.
  for (size_t i = 0; i < MetricsExporter::kMaxLanguages + 50; ++i) {
    m.ObserveRequest("lang" + std::to_string(i), 0, std::chrono::milliseconds(1));
  }
  const std::string text = m.Text();
  // lang0 to lang198 fill the 199 places left, so lang199 to lang249 are counted as "other": 51
  // requests.
  EXPECT_NE(text.find(R"(quorled_requests_total{language="other",status="ok"} 51)"),
            std::string::npos);
  // lang210 came after the set was full, so its name must not appear at all.
  EXPECT_EQ(text.find("lang" + std::to_string(MetricsExporter::kMaxLanguages + 10)),
            std::string::npos);
}

TEST(MetricsExporter, ServesGetMetricsOverHttp) {
  std::atomic<int> scrapes{0};
  // Counts the calls, to show that the pools are read on a scrape and not at construction or in
  // Start.
  MetricsExporter m([&] {
    ++scrapes;
    return OnePool();
  });
  ASSERT_FALSE(m.Start("127.0.0.1:0")) << "port 0 picks a free port";
  ASSERT_GT(m.Port(), 0);
  m.ObserveRequest("python", 0, std::chrono::milliseconds(1));

  // Connection: close makes the server end the connection after its answer, which is what Http
  // waits for.
  std::string reply =
      Http(m.Port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: text/plain"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"(quorled_requests_total{language="python",status="ok"} 1)"),
            std::string::npos);
  // Must come before the requests below, as further scrapes would raise the count.
  EXPECT_EQ(scrapes.load(), 1) << "the pools are read at each scrape";

  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", " 404 "},
      // A request head larger than the server accepts is refused, not buffered without end.
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n",
       " 4"},
  };
  for (const auto& c : cases) {
    reply = Http(m.Port(), c.request);
    // "HTTP/1.1" is 8 characters long, so the status code's leading space must be found at index 8
    // of the first line. The pattern " 4" accepts any 4xx code, as the exact one does not matter.
    EXPECT_EQ(reply.substr(0, reply.find('\r')).find(c.status), 8u)
        << c.status << ": " << reply.substr(0, 200);
  }
  // Still serving after the bad requests.
  reply = Http(m.Port(), "GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_NE(reply.find("quorled_requests_total"), std::string::npos);
}

TEST(MetricsExporter, AnAddressInUseIsRefused) {
  MetricsExporter a([] { return std::map<std::string, ctl::DriverPoolState>{}; });
  ASSERT_FALSE(a.Start("127.0.0.1:0"));
  MetricsExporter b([] { return std::map<std::string, ctl::DriverPoolState>{}; });
  // Exporter a is still alive here and holds the port it was given, so b cannot bind it.
  errors::Error err = b.Start("127.0.0.1:" + std::to_string(a.Port()));
  ASSERT_TRUE(err);
  // The error text must begin with the listener's address, so that an operator sees which one
  // failed.
  EXPECT_EQ(err.Text().rfind("metrics listener 127.0.0.1:", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace quorle::daemon
