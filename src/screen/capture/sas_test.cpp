#include "screen/capture/sas.h"
#include "base/textwriter.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "platform/fake/fake_desktops.h"
#include "product/product.h"

namespace qel::screen {
namespace {

using namespace std::chrono_literals;

// An in-memory control pipe: a dial reaches the handler of a running ServeControl, and fails
// as an absent pipe does while nothing serves.
class MemoryPipe final : public ControlPipe {
 public:
  Result<ControlMessage> DialAndSendNamed(std::string_view pipe, Duration wait,
                                          const ControlMessage& msg) override {
    std::unique_lock lk(mu_);
    dialed.emplace_back(pipe);
    waits.push_back(wait);
    if (reply_override) return *reply_override;
    if (!handler_) return Unexpected(Error("dial helper: open pipe: no such file or directory"));
    auto h = handler_;
    lk.unlock();
    return h(msg);
  }

  Error ServeControl(const Context& ctx, Handler handler) override {
    {
      std::lock_guard lk(mu_);
      ++attempts_;
      if (listen_error) return listen_error;
      handler_ = std::move(handler);
    }
    cv_.notify_all();
    ctx.Wait();
    std::lock_guard lk(mu_);
    handler_ = nullptr;
    return {};
  }

  void SetListenError(Error e) {
    std::lock_guard lk(mu_);
    listen_error = std::move(e);
  }
  int Attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  // Waits (5 s at most) until ServeControl was called n times.
  bool WaitAttempts(int n) {
    for (int i = 0; i < 5000 && Attempts() < n; ++i) std::this_thread::sleep_for(1ms);
    return Attempts() >= n;
  }

  bool WaitServing() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return handler_ != nullptr; });
  }

  std::vector<std::string> dialed;
  std::vector<Duration> waits;
  std::optional<ControlMessage> reply_override;
  Error listen_error;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  int attempts_ = 0;
};

// Tests run on product line 2, as the agent does; each puts back what it changes.
class SAS : public ::testing::Test {
 protected:
  void SetUp() override { product::UseV2(); }
  void TearDown() override { product::UseClassic(); }
};

TEST_F(SAS, PipeNames) {
  EXPECT_EQ(ControlPipeName(), "\\\\.\\pipe\\QELGateway2Agent.ctl");
  product::UseClassic();
  EXPECT_EQ(ControlPipeName(), "\\\\.\\pipe\\QELGatewayAgent.ctl");
}

TEST_F(SAS, ServiceAnswersThroughTheBroker) {
  MemoryPipe pipe;
  platform::FakeSecureAttention service_sas, local_sas;
  auto out = std::make_shared<TextWriter>();
  Logger log(out);
  auto [ctx, cancel] = WithCancel(Context());
  {
    std::jthread broker = StartSASBroker(ctx, &log, pipe, service_sas);
    ASSERT_TRUE(pipe.WaitServing());

    EXPECT_TRUE(RequestCtrlAltDel(&pipe, local_sas).ok());
    EXPECT_EQ(service_sas.sent, (std::vector<bool>{false}));
    EXPECT_TRUE(local_sas.sent.empty());
    EXPECT_EQ(pipe.dialed.back(), "\\\\.\\pipe\\QELGateway2Agent.ctl");
    EXPECT_EQ(pipe.waits.back(), Duration(2s));
    EXPECT_NE(out->Text().find("msg=\"sas sent\""), std::string::npos) << out->Text();

    // The service's SendSAS fails: its answer still ends the request as sent, and nothing is
    // tried locally.
    service_sas.send_error[false] = Error("access is denied");
    EXPECT_TRUE(RequestCtrlAltDel(&pipe, local_sas).ok());
    EXPECT_TRUE(local_sas.sent.empty());
    EXPECT_NE(out->Text().find("level=WARN msg=sas err=\"SendSAS: access is denied\""),
              std::string::npos)
        << out->Text();
    cancel();
  }
  EXPECT_EQ(out->Text().find("sas control pipe"), std::string::npos);
}

TEST_F(SAS, BrokerAnswersUnknownTypes) {
  platform::FakeSecureAttention sas;
  EXPECT_EQ(sasBrokerReply({"ping", ""}, nullptr, sas), (ControlMessage{"status", "unknown"}));
  EXPECT_EQ(sasBrokerReply({"send_sas", ""}, nullptr, sas), (ControlMessage{"status", ""}));
  sas.load_error = Error("The specified module could not be found.");
  EXPECT_EQ(sasBrokerReply({"send_sas", ""}, nullptr, sas),
            (ControlMessage{"status", "sas.dll: The specified module could not be found."}));
}

TEST_F(SAS, WithoutThePipeSendsLocallyAsUserThenNot) {
  platform::FakeSecureAttention sas;
  MemoryPipe absent;
  product::UseClassic();
  EXPECT_TRUE(RequestCtrlAltDel(&absent, sas).ok());
  product::UseV2();
  EXPECT_EQ(absent.dialed.back(), "\\\\.\\pipe\\QELGatewayAgent.ctl");
  EXPECT_EQ(sas.sent, (std::vector<bool>{true}));

  sas.sent.clear();
  sas.send_error[true] = Error("denied");
  EXPECT_TRUE(RequestCtrlAltDel(nullptr, sas).ok());
  EXPECT_EQ(sas.sent, (std::vector<bool>{true, false}));

  sas.send_error[false] = Error("also denied");
  EXPECT_EQ(RequestCtrlAltDel(&absent, sas).Message(), "SendSAS: also denied");

  // On this platform there is no secure attention sequence at all.
  EXPECT_EQ(RequestCtrlAltDel(nullptr, platform::SystemSecureAttention()).Message(),
            "sas.dll: the secure attention sequence is not available on Linux");

  // A well-formed answer without an error is success whatever its type.
  absent.reply_override = ControlMessage{"status", ""};
  sas.sent.clear();
  EXPECT_TRUE(RequestCtrlAltDel(&absent, sas).ok());
  EXPECT_TRUE(sas.sent.empty());
}

// A broker over an in-memory pipe whose name is taken, with its log.
class SASBroker : public SAS {
 protected:
  MemoryPipe pipe;
  std::shared_ptr<TextWriter> out = std::make_shared<TextWriter>();
  Logger log{out};
  platform::FakeSecureAttention sas;
};

TEST_F(SASBroker, SaysItsPipeIsTakenAndServesOnceItIsFree) {
  pipe.SetListenError(Error("CreateNamedPipe ctl: Access is denied."));
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread t = StartSASBroker(ctx, &log, pipe, sas, 5ms);
  // Several attempts fail with the same error, then the holder lets the name go.
  ASSERT_TRUE(pipe.WaitAttempts(5));
  pipe.SetListenError(Error());
  ASSERT_TRUE(pipe.WaitServing());
  EXPECT_TRUE(RequestCtrlAltDel(&pipe, sas).ok());
  EXPECT_EQ(sas.sent, (std::vector<bool>{false}));
  const std::string text = out->Text();
  EXPECT_NE(text.find("level=WARN msg=\"sas control pipe\" err=\"CreateNamedPipe ctl: Access is "
                      "denied.\" retry=5ms"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("sas control pipe"), text.rfind("sas control pipe")) << text;
  cancel();
}

TEST_F(SASBroker, ThatCannotServeEndsWithItsTask) {
  pipe.SetListenError(Error("listen pipe: access is denied"));
  {
    std::jthread t = StartSASBroker(Context(), &log, pipe, sas, 1h);
    ASSERT_TRUE(pipe.WaitAttempts(1));
  }
  EXPECT_EQ(pipe.Attempts(), 1);
  EXPECT_NE(out->Text().find("msg=\"sas control pipe\" err=\"listen pipe: access is denied\""),
            std::string::npos)
      << out->Text();
}

}  // namespace
}  // namespace qel::screen
