#include "gui/page_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "testsupport/chat_harness.hpp"
#include "testsupport/fake_page.hpp"

namespace wendlar {
namespace {

// What the page sends while a set-up runs reaches the chat in order; its end
// runs the closers still registered, once, and those whose registration was
// dropped not at all; a closer registered after the end runs at once.
TEST(PageWatch, KeepsThePagesTextsAndStopsTheSetUpWhenItGoes) {
    auto r = run_to_completion<int>([]() -> Task<Result<int>> {
        test::FakePage page;
        TaskGroup readers;
        auto watch = PageWatch::start(page.take_receiver(), readers);
        std::atomic<int> stream_closed{0}, listener_closed{0}, late{0};
        auto dropped = watch->on_gone([&] { ++stream_closed; });
        auto kept = watch->on_gone([&] { ++listener_closed; });
        page.type("early");
        page.type_binary();
        page.type("second");
        dropped = {};
        page.close();
        EXPECT_TRUE(co_await test::eventually([&] { return watch->gone(); }));
        EXPECT_EQ(stream_closed.load(), 0);
        EXPECT_EQ(listener_closed.load(), 1);
        auto after = watch->on_gone([&] { ++late; });
        EXPECT_EQ(late.load(), 1);

        PageReceiverPtr chat = watch->receiver();
        for (const char* text : {"early", "second"}) {
            PageMessage m = co_await chat->next();
            EXPECT_EQ(m.kind, PageMessage::Kind::Text);
            EXPECT_EQ(m.text, text);
        }
        EXPECT_EQ((co_await chat->next()).kind, PageMessage::Kind::End);
        EXPECT_EQ((co_await chat->next()).kind, PageMessage::Kind::End);
        EXPECT_EQ(listener_closed.load(), 1);
        // The reader has ended with the page.
        EXPECT_TRUE(co_await readers.wait_for(std::chrono::seconds(5)));
        co_return 0;
    });
    ASSERT_TRUE(r);
}

}  // namespace
}  // namespace wendlar
