// A page socket for tests: texts typed by the test reach the code under test
// as page messages, and what it sends is queued for the test to read.
#pragma once

#include <optional>
#include <string>

#include "gui/page_socket.hpp"
#include "wendlar/concurrency/queues.hpp"

namespace wendlar::test {

class FakePage {
public:
    FakePage() {
        auto [in_tx, in_rx] = make_text_queue();
        auto [out_tx, out_rx] = make_text_queue();
        typed_.emplace(std::move(in_tx));
        typed_rx_.emplace(std::move(in_rx));
        sent_tx_.emplace(std::move(out_tx));
        sent_.emplace(std::move(out_rx));
    }

    PageSenderPtr take_sender() { return std::make_unique<Sender>(std::move(*sent_tx_)); }
    PageReceiverPtr take_receiver() { return std::make_unique<Receiver>(std::move(*typed_rx_)); }

    void type(std::string text) { typed_->send("t" + std::move(text)); }
    void type_binary() { typed_->send("b"); }
    // The page goes: its socket ends.
    void close() { typed_.reset(); }

    // The next message the page received; "<closed>" once nothing can come.
    Task<std::string> next_event() {
        auto text = co_await sent_->receive();
        co_return text ? *text : std::string("<closed>");
    }

private:
    class Sender final : public PageSender {
    public:
        explicit Sender(TextSender tx) : tx_(std::move(tx)) {}
        Task<Result<void>> send(std::string text) override {
            if (!tx_.send(std::move(text))) co_return fail("the page is gone");
            co_return Result<void>{};
        }

    private:
        TextSender tx_;
    };
    class Receiver final : public PageReceiver {
    public:
        explicit Receiver(TextReceiver rx) : rx_(std::move(rx)) {}
        Task<PageMessage> next() override {
            auto text = co_await rx_.receive();
            if (!text) co_return PageMessage{PageMessage::Kind::End, {}};
            if ((*text)[0] == 'b') co_return PageMessage{PageMessage::Kind::Other, {}};
            co_return PageMessage{PageMessage::Kind::Text, text->substr(1)};
        }

    private:
        TextReceiver rx_;
    };

    std::optional<TextSender> typed_;
    std::optional<TextReceiver> typed_rx_;
    std::optional<TextSender> sent_tx_;
    std::optional<TextReceiver> sent_;
};

}  // namespace wendlar::test
