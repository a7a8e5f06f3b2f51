/*
 * Drives an Outbox with a fake sender and made-up moments, so no test waits or touches the
 * network. The fixture's two callbacks count attempts, delivery sizes and retry waits, and a flag
 * decides whether sends succeed. The tests cover growing waits, a change of receivers and the
 * naming rule.
 */
#include "alerts/outbox.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

using std::chrono::seconds;

// A new box's retry time is the epoch, so at this moment it is due at once.
const WallTime t0 = WallTime(std::chrono::hours(24 * 365 * 57));

AlertMessage message(const char* id) {
  return AlertMessage{false, false, Condition{id, false, id, ""}, t0, t0};
}

// A receiver that is down until `up` is set; records what reached it.
class OutboxTest : public ::testing::Test {
 protected:
  // The callbacks use members declared after box_, so they must not run before the fixture is
  // built; only pump calls them.
  OutboxTest()
      : box_(
            [this](const AlertReceiver& r, const std::vector<AlertMessage>& ms) {
              // Counted before the check of up_, so failed attempts count too.
              ++attempts_[r.Name];
              if (!up_) return Error::msg("connection refused");
              delivered_[r.Name].push_back(ms.size());
              return Error();
            },
            [this](const std::string&, std::size_t, const Error& err, seconds retryIn) {
              if (!err.ok()) waits_.push_back(retryIn.count());
            }) {
    AlertReceiver a, b;
    a.Name = "a";
    a.Webhook = "https://a.example.org/";
    b.Name = "b";
    b.Smtp = "smtp://b.example.org";
    box_.setReceivers({a, b});
  }

  Outbox box_;
  bool up_ = false;
  std::map<std::string, int> attempts_;
  std::map<std::string, std::vector<std::size_t>> delivered_;
  std::vector<long> waits_;
};

TEST_F(OutboxTest, AReceiverThatIsDownIsTriedWithGrowingWaitsAndGetsEverythingAtOnce) {
  box_.queue({message("x")});
  box_.pump(t0);
  EXPECT_EQ(attempts_["a"], 1);
  box_.pump(t0 + seconds(4));  // not due yet
  EXPECT_EQ(attempts_["a"], 1);
  box_.queue({message("y"), message("z")});
  box_.pump(t0 + seconds(5));
  // The failure at 5 s set a wait of 10 s, so this try is due exactly now; failing again, it moves
  // the next one to 35 s.
  box_.pump(t0 + seconds(15));
  EXPECT_EQ(attempts_["a"], 3);
  EXPECT_EQ(box_.owed("a"), 3u);
  up_ = true;
  box_.pump(t0 + seconds(34));  // the third wait is 20 s
  EXPECT_EQ(attempts_["a"], 3);
  box_.pump(t0 + seconds(35));
  EXPECT_EQ(delivered_["a"], std::vector<std::size_t>{3});
  EXPECT_EQ(delivered_["b"], std::vector<std::size_t>{3});
  EXPECT_EQ(box_.owed("a"), 0u);
  // Each wait appears twice because both receivers fail in each round; the final success adds
  // none.
  EXPECT_EQ(waits_, (std::vector<long>{5, 5, 10, 10, 20, 20}));
}

TEST_F(OutboxTest, AReceiverKeptByAReloadKeepsWhatItIsOwed) {
  box_.queue({message("x")});
  box_.pump(t0);
  AlertReceiver a;
  a.Name = "a";
  a.Webhook = "https://a2.example.org/";
  // Receiver a is matched by name although its address changed; b is no longer listed, so its
  // message goes with it.
  box_.setReceivers({a});
  EXPECT_EQ(box_.owed("a"), 1u);
  EXPECT_EQ(box_.owed("b"), 0u);
}

TEST(ReceiverNameTest, NamedOrByKindAndPlace) {
  AlertReceiver hook, mail, named;
  hook.Webhook = "https://x.example.org/";
  mail.Smtp = "smtp://x.example.org";
  named.Name = "ops";
  EXPECT_EQ(receiverName(hook, 0), "webhook-1");
  EXPECT_EQ(receiverName(mail, 1), "email-2");
  EXPECT_EQ(receiverName(named, 2), "ops");
}

}  // namespace
}  // namespace dravel
