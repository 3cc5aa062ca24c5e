/*
 * Exercises the FTP client against a local test server: reply and site parsing, passive and active
 * uploads over IPv4 and IPv6, refusals, cancellation, a full disk, a misleading PASV address,
 * proxy logins and explicit TLS. Every client comes from the fixture's Client(), whose logger
 * appends each line to log, so LogHas can tell which commands went out. An upload counts as
 * correct when the SHA-256 of the stored file equals that of the local one, and server.Files()
 * shows whether anything partial remains. Random file contents are seeded by their size, so a
 * given size always yields the same bytes.
 */
#include "platform/ftp/ftp_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/platform/ftp/ftp_servers.h"

namespace vlm::testing {
namespace {

using ftp::LocalFtpServer;
using vlm::ftp::FtpClient;

// The generator is seeded with the size, so equal sizes give equal bytes; the file is written in
// binary mode.
std::string WriteRandomFile(const std::string& folder, const std::string& name, std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random());
  const std::string path = folder + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

class FtpClientTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder, removed when the fixture is destroyed.
  FtpClientTest() : folder(mail::MakeTempDir("ftpc")) {}
  ~FtpClientTest() override { std::filesystem::remove_all(folder); }
  std::string folder;
  std::vector<std::string> log;
  FtpClient Client() {
    // The logger captures this, so its lines land in the fixture's log for as long as the test
    // runs.
    return FtpClient([this](const std::string& line) { log.push_back(line); });
  }
  bool LogHas(const std::string& part) const {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos)
        return true;
    return false;
  }
};

TEST(FtpRepliesTest, PassiveRepliesAndSitesAreRead) {
  std::string address;
  int port = 0;
  // Six numbers: four address bytes, then the port as p1*256+p2; here 195*256+80 = 50000.
  ASSERT_TRUE(
      vlm::ftp::ParsePasvReply("227 Entering Passive Mode (192,168,1,20,195,80).", address, port));
  EXPECT_EQ(address, "192.168.1.20");
  EXPECT_EQ(port, 195 * 256 + 80);
  // Five numbers, or an address byte above 255, are rejected.
  EXPECT_FALSE(vlm::ftp::ParsePasvReply("227 Entering Passive Mode (1,2,3,4,5)", address, port));
  EXPECT_FALSE(
      vlm::ftp::ParsePasvReply("227 Entering Passive Mode (1,2,3,400,5,6)", address, port));
  ASSERT_TRUE(vlm::ftp::ParseEpsvReply("229 Entering Extended Passive Mode (|||6446|)", port));
  EXPECT_EQ(port, 6446);
  // 70000 is above 65535, so the EPSV reply is rejected.
  EXPECT_FALSE(vlm::ftp::ParseEpsvReply("229 Entering Extended Passive Mode (|||70000|)", port));

  struct Case {
    const char* site;
    const char* host;
    int port;
    bool tls;
  } cases[] = {{"ftp.x.test", "ftp.x.test", 0, false},
               {"ftp.x.test:2121", "ftp.x.test", 2121, false},
               {"ftps://ftp.x.test/", "ftp.x.test", 0, true},
               {"FTP://ftp.x.test:21/dir", "ftp.x.test", 21, false},
               {"[::1]:2121", "::1", 2121, false},
               {"::1", "::1", 0, false}};
  // host, port and tls start with values ParseSite must overwrite, so each check proves it was
  // written. The cases cover a missing port as 0, a case-insensitive scheme, a path that is
  // dropped, and bracketed or bare IPv6 hosts.
  for (const Case& c : cases) {
    std::string host;
    int p = -1;
    bool tls = !c.tls;
    vlm::ftp::ParseSite(c.site, host, p, tls);
    EXPECT_EQ(host, c.host) << c.site;
    EXPECT_EQ(p, c.port) << c.site;
    EXPECT_EQ(tls, c.tls) << c.site;
  }
}

TEST_F(FtpClientTest, PassiveAndActiveUploadsArriveWholeUnderTheirNameInTheFolder) {
  LocalFtpServer server;
  // 3 MiB plus 17 bytes, so the last chunk of any power-of-two buffer is a partial one.
  const std::string local = WriteRandomFile(folder, "scan 1.pdf", 3 * 1024 * 1024 + 17);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    FtpClient client = Client();
    client.passive = passive;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port())) << client.LastError();
    ASSERT_TRUE(client.Login("scan", "s3cret")) << client.LastError();
    ASSERT_TRUE(client.ChangeDirectory("incoming")) << client.LastError();
    std::size_t lastDone = 0, lastTotal = 0;
    const std::string name = passive ? "p.pdf" : "a.pdf";
    // Returning true lets the upload go on; the last report must have done equal to total equal to
    // the file size.
    ASSERT_TRUE(client.Upload(local, name, [&](std::size_t done, std::size_t total) {
      lastDone = done;
      lastTotal = total;
      return true;
    })) << client.LastError();
    client.Logout();
    client.Disconnect();
    EXPECT_EQ(lastTotal, std::filesystem::file_size(local));
    EXPECT_EQ(lastDone, lastTotal);
    EXPECT_EQ(mail::Sha256(server.home() + "/incoming/" + name), mail::Sha256(local));
  }
  // Both uploads land in incoming, listed with a.pdf first although p.pdf went up first.
  EXPECT_EQ(server.Files(), (std::vector<std::string>{"incoming/a.pdf", "incoming/p.pdf"}));
  // EPSV and EPRT appear even over IPv4; RNTO shows the file is stored under another name first
  // and renamed at the end.
  EXPECT_TRUE(LogHas("EPSV"));
  EXPECT_TRUE(LogHas("EPRT |1|127.0.0.1|"));
  EXPECT_TRUE(LogHas("TYPE I"));
  EXPECT_TRUE(LogHas("RNTO a.pdf"));
}

TEST_F(FtpClientTest, UploadsOverIpv6UseTheExtendedCommands) {
  LocalFtpServer server({.host = "::1"});
  const std::string local = WriteRandomFile(folder, "scan.pdf", 256 * 1024 + 3);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    FtpClient client = Client();
    client.passive = passive;
    ASSERT_TRUE(client.Connect("::1", server.port())) << client.LastError();
    ASSERT_TRUE(client.Login("scan", "s3cret")) << client.LastError();
    const std::string name = passive ? "p6.pdf" : "a6.pdf";
    ASSERT_TRUE(client.Upload(local, name, {})) << client.LastError();
    client.Logout();
    client.Disconnect();
    EXPECT_EQ(mail::Sha256(server.home() + "/" + name), mail::Sha256(local));
  }
  EXPECT_TRUE(LogHas("EPSV"));
  // Protocol 2 in EPRT is IPv6; the IPv4-only PASV and PORT must never be sent.
  EXPECT_TRUE(LogHas("EPRT |2|::1|"));
  EXPECT_FALSE(LogHas("PASV"));
  EXPECT_FALSE(LogHas("PORT "));
}

TEST_F(FtpClientTest, RefusalsCarryTheServersWordsAndLeaveNothingBehind) {
  LocalFtpServer server;
  const std::string local = WriteRandomFile(folder, "doc.jpg", 100000);
  {
    FtpClient client = Client();
    ASSERT_TRUE(client.Connect("localhost", server.port())) << client.LastError();
    // A wrong password must give the server's 530 text, and the password must not appear in the
    // log.
    EXPECT_FALSE(client.Login("scan", "wrong"));
    EXPECT_NE(client.LastError().find("530"), std::string::npos) << client.LastError();
    EXPECT_NE(client.LastError().find("Authentication failed"), std::string::npos)
        << client.LastError();
    EXPECT_FALSE(LogHas("wrong")) << "the password reached the log";
  }
  {
    FtpClient client = Client();
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
    // This account may log in, but the server refuses both the upload and the folder change with
    // 550.
    ASSERT_TRUE(client.Login("reader", "r3ad")) << client.LastError();
    EXPECT_FALSE(client.Upload(local, "doc.jpg"));
    EXPECT_NE(client.LastError().find("550"), std::string::npos) << client.LastError();
    EXPECT_FALSE(client.ChangeDirectory("missing"));
    EXPECT_NE(client.LastError().find("550"), std::string::npos) << client.LastError();
    log.clear();
    // The log is cleared first, so 'FTP > ', the prefix of outgoing lines, can only come from this
    // attempt; a name holding CR LF must be refused before any command goes out.
    EXPECT_FALSE(client.Upload(local, "bad\r\nDELE x.jpg"));
    EXPECT_NE(client.LastError().find("cannot be sent"), std::string::npos);
    EXPECT_FALSE(LogHas("FTP > ")) << "a command went out";
  }
  EXPECT_TRUE(server.Files().empty());
}

TEST_F(FtpClientTest, CancelDuringTheUploadLeavesNoFileUnderEitherName) {
  LocalFtpServer server;
  const std::string local = WriteRandomFile(folder, "big.tif", 16 * 1024 * 1024);
  FtpClient client = Client();
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(client.Login("scan", "s3cret"));
  // The callback cancels once 2 MiB are done; the client must then send ABOR and delete its
  // temporary name.
  EXPECT_FALSE(client.Upload(local, "big.tif",
                             [](std::size_t done, std::size_t) { return done < 2 * 1024 * 1024; }));
  EXPECT_NE(client.LastError().find("cancelled"), std::string::npos) << client.LastError();
  EXPECT_TRUE(LogHas("ABOR"));
  EXPECT_TRUE(LogHas("DELE " + client.temporaryName()));
  client.Logout();
  client.Disconnect();
  EXPECT_TRUE(server.Files().empty()) << ::testing::PrintToString(server.Files());
}

TEST_F(FtpClientTest, DiskFullMidUploadIsReportedWithTheServersText) {
  LocalFtpServer::Options options;
  // A 1 MiB quota against an 8 MiB file makes the server reply 452 during the transfer.
  options.quota = 1024 * 1024;
  LocalFtpServer server(options);
  const std::string local = WriteRandomFile(folder, "big.tif", 8 * 1024 * 1024);
  FtpClient client = Client();
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(client.Login("scan", "s3cret"));
  EXPECT_FALSE(client.Upload(local, "big.tif"));
  EXPECT_NE(client.LastError().find("452"), std::string::npos) << client.LastError();
  client.Logout();
  client.Disconnect();
  EXPECT_TRUE(server.Files().empty()) << ::testing::PrintToString(server.Files());
}

TEST_F(FtpClientTest, APasvReplyNamingAnotherAddressIsNotFollowed) {
  LocalFtpServer::Options options;
  options.wrongPasv = true;
  LocalFtpServer server(options);
  const std::string local = WriteRandomFile(folder, "p.png", 200000);
  FtpClient client = Client();
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_TRUE(client.Login("scan", "s3cret"));
  ASSERT_TRUE(client.Upload(local, "p.png")) << client.LastError();
  EXPECT_TRUE(LogHas("PASV names 10.255.255.1"));
  EXPECT_EQ(mail::Sha256(server.home() + "/p.png"), mail::Sha256(local));
}

// The suite's proxy, one login convention, stopped when its object goes.
class TestProxy {
 public:
  // The proxy script writes its port to portFile; port 0 means it did not start, recorded with
  // EXPECT so the test still reports it.
  explicit TestProxy(int type) : folder_(mail::MakeTempDir("ftpproxy")) {
    const std::string portFile = folder_ + "/port";
    std::vector<std::string> args{"/usr/bin/python3", ftp::kFtpTestDir + "/ftp_proxy.py",
                                  "--type",           std::to_string(type),
                                  "--record",         Record(),
                                  "--port-file",      portFile};
    const mail::StartedServer started = mail::StartServer(std::move(args), portFile);
    pid_ = started.pid;
    port_ = started.port;
    EXPECT_NE(port_, 0) << "the proxy did not start";
  }
  // Terminates and reaps the proxy so no process outlives the test.
  ~TestProxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(folder_);
  }
  int port() const { return port_; }
  std::string Record() const { return folder_ + "/record"; }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(FtpClientTest, EachProxyLoginSaysWhatItsConventionSays) {
  LocalFtpServer server;
  const std::string local = WriteRandomFile(folder, "x.pdf", 300000);
  const std::string site = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    vlm::ftp::ProxyLogin login;
    std::vector<std::string> expected;  // what the proxy hears before it relays
  } cases[] = {
      {vlm::ftp::ProxyLogin::kSiteCommand, {"AUTH TLS", "USER fw", "PASS fwpass", "SITE " + site}},
      {vlm::ftp::ProxyLogin::kOpenCommand, {"AUTH TLS", "OPEN " + site}},
      {vlm::ftp::ProxyLogin::kUserWithLogon,
       {"AUTH TLS", "USER fw", "PASS fwpass", "USER scan@" + site}},
      {vlm::ftp::ProxyLogin::kUserAtSite, {"AUTH TLS", "USER scan@" + site}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.login));
    TestProxy proxy(static_cast<int>(c.login));
    vlm::ftp::Proxy settings{c.login, "127.0.0.1", proxy.port(), "fw", "fwpass"};
    FtpClient client = Client();
    // The port given beside the site is the site's own: through a proxy only the site text
    // counts.
    ASSERT_TRUE(client.Connect(site, 1, settings)) << client.LastError();
    ASSERT_TRUE(client.Login("scan", "s3cret")) << client.LastError();
    const std::string name = "via" + std::to_string(static_cast<int>(c.login)) + ".pdf";
    ASSERT_TRUE(client.Upload(local, name)) << client.LastError();
    client.Logout();
    client.Disconnect();
    std::vector<std::string> heard;
    // The proxy records one received command per line.
    std::istringstream lines(mail::Slurp(proxy.Record()));
    for (std::string line; std::getline(lines, line);)
      heard.push_back(line);
    EXPECT_EQ(heard, c.expected);
    EXPECT_EQ(mail::Sha256(server.home() + "/" + name), mail::Sha256(local));
  }
}

class FtpTlsTest : public FtpClientTest {
 protected:
  // Test certificates are made in the fixture folder, and SSL_CERT_FILE names their CA for the
  // test's duration; the earlier value is put back, or unset if there was none.
  FtpTlsTest() : certificates(folder, true) {
    const char* old = ::getenv("SSL_CERT_FILE");
    if (old)
      saved = old;
    ::setenv("SSL_CERT_FILE", certificates.caFile.c_str(), 1);
  }
  ~FtpTlsTest() override {
    if (saved.empty())
      ::unsetenv("SSL_CERT_FILE");
    else
      ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  }
  mail::TestCertificates certificates;
  std::string saved;
};

TEST_F(FtpTlsTest, ControlAndDataAreProtectedWhenTheServerTakesAuthTls) {
  LocalFtpServer::Options options;
  options.certificates = &certificates;
  LocalFtpServer server(options);
  const std::string local = WriteRandomFile(folder, "s.pdf", 1500000);
  for (bool passive : {true, false}) {
    FtpClient client = Client();
    client.passive = passive;
    // The ftps scheme demands TLS on the control connection; the PROT P check below shows the data
    // connections were protected too.
    ASSERT_TRUE(client.Connect("ftps://localhost", server.port())) << client.LastError();
    EXPECT_TRUE(client.secure());
    ASSERT_TRUE(client.Login("scan", "s3cret")) << client.LastError();
    ASSERT_TRUE(client.Upload(local, passive ? "p.pdf" : "a.pdf")) << client.LastError();
    client.Logout();
  }
  EXPECT_TRUE(LogHas("PROT P"));
  EXPECT_EQ(mail::Sha256(server.home() + "/p.pdf"), mail::Sha256(local));
  EXPECT_EQ(mail::Sha256(server.home() + "/a.pdf"), mail::Sha256(local));
}

TEST_F(FtpTlsTest, FtpsFailsClearlyWithoutTlsAndAPlainSiteGoesPlain) {
  LocalFtpServer server;
  {
    FtpClient client = Client();
    // A server without TLS makes an ftps site fail at connect, before USER is sent.
    EXPECT_FALSE(client.Connect("ftps://127.0.0.1", server.port()));
    EXPECT_NE(client.LastError().find("does not offer TLS"), std::string::npos)
        << client.LastError();
    EXPECT_FALSE(LogHas("USER"));
  }
  FtpClient client = Client();
  // Without a scheme, the same server is used unencrypted.
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port())) << client.LastError();
  EXPECT_FALSE(client.secure());
  EXPECT_TRUE(client.Login("scan", "s3cret")) << client.LastError();
}

}  // namespace
}  // namespace vlm::testing
