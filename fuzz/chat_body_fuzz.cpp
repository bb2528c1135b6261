// Message bodies as the receiving side of a chat handles them: texts, file
// offers, chunks and ends in any order, with received files written into a
// fresh directory. What reaches the terminal carries no control character
// of the peer's; every file lands in that directory under a plain
// "recv-..." name and never grows past the size its offer announced; an
// offer with a UTF-8 name and nothing after its size encodes to itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "chat/chat_message.hpp"
#include "fuzz.hpp"
#include "wendlar/core/utf8.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

namespace {

// Each text is one or more lines ending in a line feed, tabs aside free of
// C0 and C1 control characters.
class CheckingSink final : public LineSink {
public:
    void write(std::string_view text) override {
        FUZZ_CHECK(text.ends_with('\n'));
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '\n' || c == '\t') continue;
            FUZZ_CHECK(c >= 0x20);
            if (c == 0xc2 && i + 1 < text.size())
                FUZZ_CHECK(static_cast<unsigned char>(text[i + 1]) >= 0xa0 ||
                           static_cast<unsigned char>(text[i + 1]) < 0x80);
        }
    }
};

bool plain_name(std::string_view name) {
    if (!name.starts_with(kReceivedFilePrefix)) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == ' ' || c == '(' || c == ')';
        if (!ok) return false;
    }
    return name.find('/') == std::string_view::npos;
}

}  // namespace

FUZZ_TARGET(data, size) {
    Choices in(input_view(data, size));
    char dir[] = "/tmp/wendlar-fuzz-files-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir) != nullptr);
    const int dir_fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(dir_fd >= 0);

    std::uint64_t largest_offer = 0;
    {
        CheckingSink sink;
        BodyHandler handler(sink, nullptr, dir_fd);
        while (!in.empty()) {
            const ByteView body = in.bytes(in.u16() % 600);
            if (!body.empty() && body[0] == static_cast<std::uint8_t>(BodyTag::FileOffer)) {
                if (const auto offer = decode_file_offer(body)) {
                    largest_offer = std::max(largest_offer, offer->size);
                    const std::string name = received_file_name(offer->name);
                    FUZZ_CHECK(plain_name(name));
                    const std::size_t name_length = load_u32_be(body.data() + 1);
                    if (is_valid_utf8(body.subspan(5, name_length)) && body.size() == 1 + 4 + name_length + 8)
                        FUZZ_CHECK(encode_file_offer(offer->name, offer->size) == Bytes(body.begin(), body.end()));
                }
            }
            handler.handle(body);
        }
    }

    DIR* d = ::fdopendir(dir_fd);
    FUZZ_CHECK(d != nullptr);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FUZZ_CHECK(plain_name(name));
        struct stat st {};
        FUZZ_CHECK(::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode));
        FUZZ_CHECK(static_cast<std::uint64_t>(st.st_size) <= largest_offer);
        FUZZ_CHECK(::unlinkat(dir_fd, name.c_str(), 0) == 0);
    }
    ::closedir(d);  // closes dir_fd
    FUZZ_CHECK(::rmdir(dir) == 0);
    return 0;
}
