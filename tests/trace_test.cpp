// The trace format: every kind written and read back with the extremes of
// its fields, version 1 files still read, and the reader's refusal of
// numbers that do not fit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "trace/names.h"
#include "trace/trace_format.h"

namespace {

// Field by field, because a memcmp would also compare the padding bytes between kind and thread. A
// field added to trace_event has to be added here too, or the round trip no longer covers it.
bool same(const trace_event& a, const trace_event& b) {
    return a.kind == b.kind && a.thread == b.thread && a.size == b.size &&
           a.alignment == b.alignment && a.old_block == b.old_block && a.block == b.block &&
           a.fork_number == b.fork_number;
}

// With the defaults the header has no fork origin. A caller passes both fork arguments or neither,
// since the reader refuses a parent name without a number and a number without a name.
std::vector<uint8_t> header_bytes(const char* program, const char* fork_parent = "",
                                  uint64_t fork_number = 0) {
    trace_header h{};
    // Past 2^21, so the pid takes a varint of four bytes, while the parent pid takes one.
    h.pid = 4000000;
    h.parent_pid = 1;
    std::snprintf(h.program, sizeof h.program, "%s", program);
    std::snprintf(h.fork_parent, sizeof h.fork_parent, "%s", fork_parent);
    h.fork_number = fork_number;
    // The writer gets no buffer size, so it is given the maximum and the vector is cut to the
    // returned length afterwards. Uncut, the zeros left over would be read as events of kind 0.
    std::vector<uint8_t> out(TRACE_HEADER_MAX);
    out.resize(trace_put_header(out.data(), h));
    return out;
}

void append(std::vector<uint8_t>* out, const trace_event& r) {
    uint8_t bytes[TRACE_EVENT_MAX];
    const size_t n = trace_put_event(bytes, r);
    // A fatal assertion needs a function that returns void, and it leaves only append: the calling
    // test goes on without this record.
    ASSERT_LE(n, TRACE_EVENT_MAX);
    out->insert(out->end(), bytes, bytes + n);
}

TEST(trace_format, every_kind_reads_back_as_written) {
    // Takes the full ten varint bytes: nine carry 63 bits and the tenth carries the last one. The
    // blocks 127 and 128 below lie on either side of the step from one varint byte to two.
    constexpr uint64_t TOP = UINT64_MAX;
    // Fields a kind does not store are 0, as the reader leaves them.
    const trace_event records[] = {
        {TRACE_MALLOC, 1, 0, 0, 0, 0x7fff00001000, 0},
        {TRACE_MALLOC, UINT32_MAX, TOP, 0, 0, 0, 0},
        {TRACE_CALLOC, 7, 300, 0, 0, 127, 0},
        {TRACE_REALLOC, 7, 128, 0, 0x1000, 0x1000, 0},
        {TRACE_REALLOC, 7, 0, 0, TOP, 0, 0},
        {TRACE_FREE, 8, 0, 0, 0, 0, 0},
        {TRACE_FREE, 8, 0, 0, 0, TOP, 0},
        {TRACE_POSIX_MEMALIGN, 9, 200, 64, 0, 128, 0},
        {TRACE_ALIGNED_ALLOC, 9, 512, uint64_t{1} << 63, 0, 129, 0},
        {TRACE_MEMALIGN, 9, 1000, 128, 0, 130, 0},
        {TRACE_VALLOC, 9, 3000, 0, 0, 131, 0},
        {TRACE_FORK, 9, 0, 0, 0, 0, 1},
        {TRACE_FORK, 9, 0, 0, 0, 0, TOP},
    };
    std::vector<uint8_t> file = header_bytes("cc1plus", "make.4000.zbt", 3);
    for (const trace_event& r : records)
        append(&file, r);

    // The reader keeps a pointer into file and copies nothing, so file must not grow or go away
    // while the reader is in use.
    trace_reader reader = trace_reader_over(file.data(), file.size());
    trace_header header;
    // The header comes first: reading it moves the offset to the first event and sets the version
    // that decides which kinds are accepted.
    ASSERT_TRUE(trace_get_header(&reader, &header)) << reader.error;
    EXPECT_EQ(header.version, TRACE_VERSION);
    EXPECT_EQ(header.pid, 4000000u);
    EXPECT_EQ(header.parent_pid, 1u);
    EXPECT_STREQ(header.program, "cc1plus");
    EXPECT_STREQ(header.fork_parent, "make.4000.zbt");
    EXPECT_EQ(header.fork_number, 3u);
    for (const trace_event& expected : records) {
        // Needs no initial value: trace_get_event clears the whole event before filling it, which
        // is what makes the fields not stored compare equal to 0.
        trace_event r;
        ASSERT_EQ(trace_get_event(&reader, &r), TRACE_READ_EVENT) << reader.error;
        EXPECT_TRUE(same(r, expected))
            << "kind " << int{expected.kind} << " size " << expected.size;
    }
    trace_event r;
    // The end is reported only when the offset equals the size, so this also shows that the
    // records were read to the last byte with nothing left over.
    EXPECT_EQ(trace_get_event(&reader, &r), TRACE_READ_END);
}

// A version 1 file as the first recorder wrote it: no fork origin in the
// header, and kind 9 is not a kind there.
TEST(trace_format, version_1_files_are_read) {
    // After the magic: version 1 in two bytes, pid 42, parent pid 1, and a name of 3 bytes. The
    // events are a malloc by thread 5 of 16 bytes and a free of the same block, whose bytes 0x80
    // 0x20 mean 0 + (0x20 << 7) = 0x1000.
    const std::vector<uint8_t> v1 = {'Z', 'B',  'T', 'R',          1, 0,  42,   1,    3,
                                     'g', 'i',  't', TRACE_MALLOC, 5, 16, 0x80, 0x20, TRACE_FREE,
                                     5,   0x80, 0x20};
    trace_reader reader = trace_reader_over(v1.data(), v1.size());
    trace_header header;
    ASSERT_TRUE(trace_get_header(&reader, &header)) << reader.error;
    EXPECT_EQ(header.version, 1);
    EXPECT_EQ(header.pid, 42u);
    EXPECT_STREQ(header.program, "git");
    EXPECT_STREQ(header.fork_parent, "");
    EXPECT_EQ(header.fork_number, 0u);
    trace_event r;
    ASSERT_EQ(trace_get_event(&reader, &r), TRACE_READ_EVENT) << reader.error;
    EXPECT_TRUE(same(r, trace_event{TRACE_MALLOC, 5, 16, 0, 0, 0x1000, 0}));
    ASSERT_EQ(trace_get_event(&reader, &r), TRACE_READ_EVENT) << reader.error;
    EXPECT_TRUE(same(r, trace_event{TRACE_FREE, 5, 0, 0, 0, 0x1000, 0}));
    EXPECT_EQ(trace_get_event(&reader, &r), TRACE_READ_END);

    // The same file with a fork event at its end. The two good events are still read, and the
    // error offset must be 21, the position of the added kind byte.
    std::vector<uint8_t> with_fork = v1;
    const size_t at = with_fork.size();
    with_fork.insert(with_fork.end(), {TRACE_FORK, 5, 1});
    reader = trace_reader_over(with_fork.data(), with_fork.size());
    ASSERT_TRUE(trace_get_header(&reader, &header));
    // Stops at the end of the data as well as at an error. The check of the text tells them apart,
    // because error is still null after a plain end.
    while (trace_get_event(&reader, &r) == TRACE_READ_EVENT) {
    }
    EXPECT_STREQ(reader.error, "unknown event kind");
    EXPECT_EQ(reader.error_offset, at);
}

// The version's high bit is the recorder's mark of a cut trace: read as
// `cut`, the version without it, on either version; alone, or on a version
// not known, it is no version.
TEST(trace_format, a_trace_marked_cut_reads_back_cut) {
    trace_header marked{};
    marked.cut = true;
    std::vector<uint8_t> written(TRACE_HEADER_MAX);
    written.resize(trace_put_header(written.data(), marked));
    EXPECT_EQ(written[4], TRACE_VERSION);
    EXPECT_EQ(written[5], 0x80);
    struct version_case {
        uint8_t low, high;
        bool reads;
        uint16_t version;
        bool cut;
    };
    const version_case cases[] = {
        {2, 0x00, true, 2, false}, {2, 0x80, true, 2, true},   {1, 0x00, true, 1, false},
        {1, 0x80, true, 1, true},  {0, 0x80, false, 0, false}, {3, 0x80, false, 0, false},
    };
    for (const version_case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.low} << " " << int{c.high});
        std::vector<uint8_t> file = written;
        file[4] = c.low;
        file[5] = c.high;
        if (c.low == 1) file.resize(file.size() - 2);  // no fork origin in version 1
        trace_reader reader = trace_reader_over(file.data(), file.size());
        trace_header header;
        ASSERT_EQ(trace_get_header(&reader, &header), c.reads) << reader.error;
        if (!c.reads) {
            EXPECT_STREQ(reader.error, "unsupported trace version");
            EXPECT_EQ(reader.error_offset, 4u);
            continue;
        }
        EXPECT_EQ(header.version, c.version);
        EXPECT_EQ(header.cut, c.cut);
        EXPECT_EQ(reader.offset, file.size());
    }
}

TEST(trace_format, a_long_program_name_is_cut) {
    // 295 characters. The snprintf in header_bytes already keeps only 255, so writer and reader
    // meet a name of exactly TRACE_PROGRAM_MAX, the longest that the reader accepts.
    const std::string name(TRACE_PROGRAM_MAX + 40, 'p');
    const std::vector<uint8_t> file = header_bytes(name.c_str());
    trace_reader reader = trace_reader_over(file.data(), file.size());
    trace_header header;
    ASSERT_TRUE(trace_get_header(&reader, &header));
    EXPECT_EQ(std::string(header.program), name.substr(0, TRACE_PROGRAM_MAX));
}

// A number past 64 bits, or a thread id past 32, is an error at the start of
// its record, not a silently wrapped value.
TEST(trace_format, numbers_that_do_not_fit_are_errors) {
    const std::vector<uint8_t> header = header_bytes("x");
    struct bad {
        std::vector<uint8_t> record;
        const char* error;
    };
    // The first two fail inside the varint: one never ends within ten bytes, the other has bits
    // left over in the tenth. In the third the varint itself is fine, 0x10 << 28 = 2^32, and it is
    // the later check against UINT32_MAX that refuses it.
    const bad cases[] = {
        // Thread: eleven bytes of varint.
        {{TRACE_FREE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 0},
         "number does not fit 64 bits"},
        // Thread: a tenth byte carrying more than bit 63.
        {{TRACE_FREE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0, 0},
         "number does not fit 64 bits"},
        // Thread 2^32.
        {{TRACE_FREE, 0x80, 0x80, 0x80, 0x80, 0x10, 0, 0}, "thread id does not fit 32 bits"},
    };
    for (const bad& c : cases) {
        std::vector<uint8_t> file = header;
        file.push_back(TRACE_FREE);  // a good record first: the offset must be the bad one's
        file.push_back(1);
        file.push_back(0);
        const size_t at = file.size();
        file.insert(file.end(), c.record.begin(), c.record.end());
        trace_reader reader = trace_reader_over(file.data(), file.size());
        trace_header h;
        ASSERT_TRUE(trace_get_header(&reader, &h));
        trace_event r;
        ASSERT_EQ(trace_get_event(&reader, &r), TRACE_READ_EVENT);
        ASSERT_EQ(trace_get_event(&reader, &r), TRACE_READ_ERROR);
        EXPECT_STREQ(reader.error, c.error);
        EXPECT_EQ(reader.error_offset, at);
    }
}

}  // namespace

// A name's bytes as a line and as JSON: what is UTF-8 stays, what is not
// (overlong forms, surrogates, stray continuation bytes, past U+10FFFF)
// comes back byte for byte, and nothing can split a line or a string.
TEST(trace_names, every_byte_is_kept_and_nothing_splits_a_line) {
    struct name_case {
        const char* name;
        const char* text;
        const char* json;
    };
    const name_case cases[] = {
        {"plain", "plain", "\"plain\""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"caf\xe9", "caf\\xe9", "\"caf\\udce9\""},
        {"a\nb\x7f", "a\\x0ab\\x7f", "\"a\\u000ab\\u007f\""},
        {"q\"\\", "q\"\\x5c", "\"q\\\"\\\\\""},
        {"\xc0\xaf", "\\xc0\\xaf", "\"\\udcc0\\udcaf\""},                  // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\udced\\udca0\\udc80\""},  // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
        {"\x80", "\\x80", "\"\\udc80\""},
        {"\xe2\x82", "\\xe2\\x82", "\"\\udce2\\udc82\""},  // cut short by the end
    };
    for (const name_case& c : cases) {
        EXPECT_EQ(trace_name_text(c.name), c.text) << c.text;
        EXPECT_EQ(trace_name_json(c.name), c.json) << c.text;
    }
}
