#include "http/zalIdCustomHTTPServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/zalHTTPServerFixture.h"
#include "transport/zalIdTCPConnection.h"

namespace zal {
namespace {

using test::TestClient;
using test::HTTPServerTest;
using test::Body;
using test::HeaderBlock;
using test::HasLine;

TEST_F(HTTPServerTest, AHandlerThatSetsNothingGetsTheGenerated200Page) {
  const std::string response = Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_TRUE(HasLine(response, "Connection: close"));
  EXPECT_TRUE(HasLine(response, "Content-Type: text/html; charset=utf-8"));
  EXPECT_TRUE(HasLine(response, "Content-Length: 39"));
  EXPECT_TRUE(HasLine(response, "Server: zalWebSockets 4.4.6"));
  EXPECT_EQ(Body(response), "<HTML><BODY><B>200 OK</B></BODY></HTML>");
}

TEST_F(HTTPServerTest, HeaderLinesComeInTheirFixedOrder) {
  handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs) {
    rs->SetContentText("hi");
    rs->CustomHeaders().AddValue("X-Custom", "1");
    rs->SetLocation("/elsewhere");
  };
  const std::string head = HeaderBlock(Exchange("GET / HTTP/1.0\r\n\r\n"));
  const std::vector<std::string> order = {"HTTP/1.1 200 OK", "Connection: close", "Content-Type: text/html; charset=ISO-8859-1",
                                          "Content-Length: 2", "Date: ", "X-Custom: 1", "Server: ", "Location: /elsewhere"};
  size_t at = 0;
  for (const auto& piece : order) {
    const size_t found = head.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " missing or out of order in\n" << head;
    at = found;
  }
}

TEST_F(HTTPServerTest, TextBodiesAreCountedInTheOctetsOfTheirCharset) {
  handler = [](TIdContext*, TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* rs) {
    if (rq->Document() == "/utf8")
      rs->SetContentType("text/plain; charset=utf-8");
    rs->SetContentText("caf\xC3\xA9");  // "café"
  };
  const std::string latin = Exchange("GET /latin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(HasLine(latin, "Content-Type: text/html; charset=ISO-8859-1"));
  EXPECT_TRUE(HasLine(latin, "Content-Length: 4"));
  EXPECT_EQ(Body(latin), "caf\xE9");
  const std::string utf8 = Exchange("GET /utf8 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(HasLine(utf8, "Content-Type: text/plain; charset=utf-8"));
  EXPECT_TRUE(HasLine(utf8, "Content-Length: 5"));
  EXPECT_EQ(Body(utf8), "caf\xC3\xA9");
}

TEST_F(HTTPServerTest, HeadAnd204And304CarryNoBody) {
  handler = [](TIdContext*, TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* rs) {
    if (rq->Document() == "/204")
      rs->SetResponseNo(204);
    else if (rq->Document() == "/304")
      rs->SetResponseNo(304);
    else
      rs->SetContentText("not for HEAD");
  };
  const std::string head = Exchange("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(HasLine(head, "Content-Length: 12")) << head;  // what the GET would send
  EXPECT_EQ(Body(head), "");
  EXPECT_EQ(Seen(0).type, hcHEAD);
  EXPECT_FALSE(Seen(0).viaOther);
  for (const char* path : {"/204", "/304"}) {
    const std::string response = Exchange(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(HeaderBlock(response).find("Content-Length"), std::string::npos) << response;
    EXPECT_EQ(Body(response), "");
  }
}

TEST_F(HTTPServerTest, HeadWithoutABodyAnnouncesTheGeneratedPageItDoesNotSend) {
  const std::string head = Exchange("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(HasLine(head, "Content-Length: 39")) << head;
  EXPECT_TRUE(HasLine(head, "Content-Type: text/html; charset=utf-8"));
  EXPECT_EQ(Body(head), "");
}

TEST_F(HTTPServerTest, AuthRealmGivesA401ChallengeWithTheGeneratedPage) {
  handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs) { rs->SetAuthRealm("zalWebSockets 4.4.6"); };
  const std::string response = Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << response;
  EXPECT_TRUE(HasLine(response, "WWW-Authenticate: Basic realm=\"zalWebSockets 4.4.6\""));
  EXPECT_EQ(Body(response), "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
}

TEST_F(HTTPServerTest, WritingTheHeaderTwiceFails) {
  std::string failure;
  handler = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs) {
    rs->SetContentText("once");
    rs->WriteHeader();
    try {
      rs->WriteHeader();
    } catch (const EIdException& e) {
      failure = e.what();
    }
  };
  const std::string response = Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(failure, "Header has already been written.");
  EXPECT_EQ(Body(response), "once");
}

TEST_F(HTTPServerTest, AHandlerExceptionBecomes500WithItsMessage) {
  handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs) {
    rs->SetContentType("image/jpeg");
    throw EIdException("disk on fire");
  };
  std::string reported;
  server.OnCommandError = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*, const std::exception& e) {
    reported = e.what();
  };
  const std::string response = Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << response;
  EXPECT_TRUE(HasLine(response, "Content-Type: image/jpeg"));
  EXPECT_EQ(Body(response), "disk on fire");
  EXPECT_EQ(reported, "disk on fire");
}

// RFC 9110 5.5: CR, LF and NUL never reach the header block, whichever field
// carries them; every line of the block ends in CR LF and nowhere else.
TEST_F(HTTPServerTest, HeaderValuesCannotAddLinesToTheAnswer) {
  handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs) {
    rs->SetContentType("text/plain\r\nX-Injected: type");
    rs->SetResponseText("OK\r\nX-Injected: reason");
    rs->SetLocation("/a\rX-Injected: location");
    rs->CustomHeaders().AddValue("X-Custom", std::string("1\nX-Injected: custom\0", 21));
    rs->Cookies().Add("c", "v\r\nX-Injected: cookie");
    rs->SetContentText("body");
  };
  const std::string response = Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = HeaderBlock(response);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << head;
  EXPECT_EQ(head.find('\0'), std::string::npos);
  for (size_t i = 0; i < head.size(); ++i) {
    const bool lineEnd = i + 1 < head.size() && head[i] == '\r' && head[i + 1] == '\n';
    const bool lineEndTail = i > 0 && head[i - 1] == '\r' && head[i] == '\n';
    EXPECT_TRUE((head[i] != '\r' && head[i] != '\n') || lineEnd || lineEndTail) << "bare CR or LF at " << i << ":\n" << head;
  }
  EXPECT_EQ(Body(response), "body");
}

TEST_F(HTTPServerTest, TargetsAreDecodedAndParametersSplit) {
  server.SetKeepAlive(true);
  TestClient client = test::ConnectedTo(server);
  ASSERT_TRUE(client.Send("GET /a%20b?x=1+2 HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /q?a=1&&b=2& HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET * HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(test::WaitFor([&] { return SeenCount() == 3; }));
  EXPECT_EQ(Seen(0).document, "/a b");
  EXPECT_EQ(Seen(0).query, "x=1+2");
  EXPECT_EQ(Seen(0).params, std::vector<std::string>{"x=1 2"});
  EXPECT_EQ(Seen(1).params, (std::vector<std::string>{"a=1", "", "b=2"}));
  EXPECT_EQ(Seen(2).document, "*");
}

TEST_F(HTTPServerTest, KeepAliveFollowsTheVersionAndTheConnectionHeader) {
  server.SetKeepAlive(true);
  struct Case {
    const char* request;
    bool keeps;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  server.SetActive(true);
  for (const auto& c : cases) {
    TestClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Bindings().Items(0).Port()));
    ASSERT_TRUE(client.Send(c.request));
    const std::string response = client.ReceiveUntil("</HTML>");
    EXPECT_TRUE(HasLine(response, c.keeps ? "Connection: keep-alive" : "Connection: close")) << c.request;
    EXPECT_EQ(client.WaitClosed(300), !c.keeps) << c.request;
  }
}

TEST_F(HTTPServerTest, WithoutKeepAliveEveryResponseClosesTheConnection) {
  TestClient client = test::ConnectedTo(server);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string response = client.Receive(1000);
  EXPECT_TRUE(HasLine(response, "Connection: close"));
  EXPECT_EQ(SeenCount(), 1u);
}

TEST_F(HTTPServerTest, Status404ClosesEvenAKeptAliveConnection) {
  server.SetKeepAlive(true);
  handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs) { rs->SetResponseNo(404); };
  TestClient client = test::ConnectedTo(server);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string response = client.ReceiveUntil("</HTML>");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(HasLine(response, "Connection: close"));
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(HTTPServerTest, MethodsReachGetOrOtherAndPostCanBeOverridden) {
  Exchange("POST / HTTP/1.1\r\nHost: x\r\nX-HTTP-Method-Override: delete\r\nContent-Length: 0\r\n\r\n");
  Exchange("GET / HTTP/1.1\r\nHost: x\r\nX-HTTP-Method-Override: delete\r\n\r\n");
  Exchange("PATCH / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(SeenCount(), 3u);
  EXPECT_EQ(Seen(0).command, "DELETE");
  EXPECT_EQ(Seen(0).type, hcDELETE);
  EXPECT_TRUE(Seen(0).viaOther);
  EXPECT_EQ(Seen(1).command, "GET");
  EXPECT_FALSE(Seen(1).viaOther);
  EXPECT_EQ(Seen(2).type, hcUnknown);
  EXPECT_TRUE(Seen(2).viaOther);
}

TEST_F(HTTPServerTest, BodiesByLengthByChunksAndForms) {
  Exchange("POST /len HTTP/1.1\r\nHost: x\r\ncontent-length: 5\r\n\r\nhello");
  Exchange("POST /chunk HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  Exchange("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 12\r\n\r\na=1&b=x+y%21");
  ASSERT_EQ(SeenCount(), 3u);
  EXPECT_EQ(Seen(0).body, "hello");
  EXPECT_EQ(Seen(1).body, "hello");
  EXPECT_EQ(Seen(2).params, (std::vector<std::string>{"a=1", "b=x y!"}));
  EXPECT_EQ(Seen(2).body, "");  // a form body is released once decoded
}

TEST_F(HTTPServerTest, AHugeDeclaredLengthWaitsForBytesWithoutReservingThem) {
  server.SetMaximumBodySize(-1);
  TestClient client = test::ConnectedTo(server);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 900000000000\r\n\r\nabc"));
  EXPECT_EQ(client.Receive(300), "");  // still waiting for the body
  client.Close();
  EXPECT_EQ(SeenCount(), 0u);
}

TEST_F(HTTPServerTest, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
  TestClient client = test::ConnectedTo(server);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(client.ReceiveUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("abc"));
  EXPECT_TRUE(client.Receive(1000).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(Seen(0).body, "abc");
}

TEST_F(HTTPServerTest, HeaderLineCountIsLimited) {
  auto requestWith = [](int lines) {
    std::string request = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < lines; ++i)
      request += "X-H" + std::to_string(i) + ": v\r\n";
    return request + "\r\n";
  };
  EXPECT_TRUE(Exchange(requestWith(1024)).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(Exchange(requestWith(1025)).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_EQ(SeenCount(), 1u);
}

TEST_F(HTTPServerTest, CredentialsAndUnknownSchemes) {
  Exchange("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic dXNlcjpwYXNzOndvcmQ=\r\n\r\n");
  EXPECT_EQ(Seen(0).user, "user");
  EXPECT_EQ(Seen(0).password, "pass:word");
  const std::string response = Exchange("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer abc\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << response;
  EXPECT_TRUE(HasLine(response, "WWW-Authenticate: Basic"));
  EXPECT_EQ(Body(response), "Unsupported authorization scheme.");
  EXPECT_EQ(SeenCount(), 1u);
}

TEST_F(HTTPServerTest, HeaderNamesIgnoreCaseAndContinuationLinesExtendValues) {
  Exchange("GET / HTTP/1.1\r\nhOsT: example\r\nContent-Type: text/plain;\r\n  charset=utf-8\r\n\r\n");
  EXPECT_EQ(Seen(0).host, "example");
  EXPECT_EQ(Seen(0).contentType, "text/plain");
  EXPECT_EQ(Seen(0).charset, "utf-8");
}

TEST_F(HTTPServerTest, Http10WithoutHostIsAcceptedAndTheStatusLineSaysHttp11) {
  const std::string response = Exchange("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(Seen(0).raw, "GET /old HTTP/1.0");
}

TEST_F(HTTPServerTest, StreamBodiesAreSentWhole) {
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  handler = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* rs) {
    rs->SetContentType("application/octet-stream");
    rs->SetContentStream(std::make_unique<TMemoryStream>(TIdBytes(big.begin(), big.end())));
  };
  TestClient client = test::ConnectedTo(server);
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string response = client.Receive(5000, 8 << 20);
  EXPECT_TRUE(HasLine(response, "Content-Length: " + std::to_string(big.size())));
  EXPECT_TRUE(Body(response) == big);
}

TEST_F(HTTPServerTest, ARequestSplitAtEveryOffsetIsReadTheSame) {
  server.SetKeepAlive(true);
  handler = [](TIdContext*, TIdHTTPRequestInfo* rq, TIdHTTPResponseInfo* rs) {
    std::string body(static_cast<size_t>(rq->PostStream()->Size()), '\0');
    rq->PostStream()->SetPosition(0);  // the recording hook read it already
    rq->PostStream()->Read(body.data(), static_cast<int64_t>(body.size()));
    rs->SetContentText("[" + body + "]");
  };
  const std::string request =
      "POST /split HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n";
  TestClient client = test::ConnectedTo(server);
  for (size_t offset = 1; offset < request.size(); ++offset) {
    ASSERT_TRUE(client.Send(request.substr(0, offset)));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(client.Send(request.substr(offset)));
    const std::string got = client.ReceiveUntil("[abcde]");
    ASSERT_NE(got.find("[abcde]"), std::string::npos) << "split at " << offset << ": " << got;
  }
  EXPECT_EQ(SeenCount(), request.size() - 1);
}

}  // namespace
}  // namespace zal
