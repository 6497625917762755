#include "requests.h"

#include "printable.h"
#include "wire.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

namespace fileclient
{

namespace
{

// An error text is a short sentence; a longer one means the stream is not what
// it claims to be. The manual states this limit.
constexpr std::uint32_t MAX_ERROR_TEXT = 64 * 1024;

// A greeting longer than this is not one: it has 9 bytes today, and a later
// version may add a few.
constexpr std::uint32_t MAX_GREETING = 4096;

// What a server without ranges says of a file of 4 GiB or more.
constexpr std::string_view TOO_LARGE = "file is too large";

// A file reply's length field counts the type byte too, so it carries at most
// this many bytes less one: a file of this size or more has to come by ranges.
constexpr std::uint64_t MAX_FILE_REPLY = 0xffffffffU;

// Reply payloads are read in pieces of at most this size, so that what a
// header announces is never allocated before it arrives.
constexpr std::size_t CHUNK_SIZE = std::size_t{256} * 1024;

using Chunk = std::array<char, CHUNK_SIZE>;

void append_message(std::string& message, Type type, std::string_view payload)
{
    const LengthField length = encode_length(static_cast<std::uint32_t>(payload.size() + 1));
    message.append(length.begin(), length.end());
    message.push_back(static_cast<char>(type));
    message.append(payload);
}

// Sends the messages of `requests` in one go. Before the first request of a
// connection goes HELLO, without waiting for its answer: the first reply tells
// whether the server speaks the extensions (receive_header).
bool send_requests(Session& session, std::initializer_list<std::pair<Type, std::string_view>> requests)
{
    std::string message;
    if (!session.hello_sent) {
        session.hello_sent = true;
        append_message(message, Type::HELLO,
                       std::string_view(reinterpret_cast<const char*>(&EXTENSIONS_VERSION), 1));
    }
    for (const auto& [type, payload] : requests) {
        append_message(message, type, payload);
    }
    return send_exact(session, message.data(), message.size());
}

bool send_request(Session& session, Type type, std::string_view payload)
{
    return send_requests(session, {{type, payload}});
}

// A reply header as it arrived.
struct Header {
    LengthField field{};
    Type type{};
    std::uint32_t length = 0;
};

bool discover(Session& session, Header& header);

// Reads a reply header. A length of 0 cannot be followed by anything sensible.
bool receive_header(Session& session, Header& header)
{
    std::size_t got = 0;
    session.awaiting_reply = true;
    const bool answered_before = session.answered;
    const bool received = receive_chunk(session, header.field.data(), 1, got);
    session.awaiting_reply = false;
    if (!received) {
        return false;
    }
    if (got == 0) {
        session.transient = true;
        // A TLS port closes a plain connection so, on its first bytes; a
        // proxy in front of servers does too when it reaches none. Once
        // replies have come on this connection, the peer speaks this
        // protocol: it went away, which says nothing of TLS.
        const char* why = session.tls != nullptr || answered_before
                              ? ""
                              : " (a TLS port closes a plain connection so: use --tls there; so does a proxy "
                                "that reached no server)";
        return broken(session, Failure::NETWORK,
                      session.peer + " closed the connection without a reply" + why);
    }
    if (!receive_exact(session, header.field.data() + 1, header.field.size() - 1, "a reply header") ||
        !receive_exact(session, &header.type, 1, "a reply header")) {
        return false;
    }
    header.length = decode_length(header.field);
    if (header.length == 0) {
        return broken(session, Failure::PROTOCOL, "malformed reply: length 0");
    }
    if (!session.discovered) {
        return discover(session, header);
    }
    return true;
}

// The first reply on a connection: the greeting of a server with the
// extensions (read, and the header after it takes its place), or already the
// answer to the first request.
bool discover(Session& session, Header& header)
{
    session.discovered = true;
    if (header.type != Type::HELLO) {
        return true;
    }
    if (header.length - 1 < HELLO_REPLY_SIZE || header.length - 1 > MAX_GREETING) {
        return broken(session, Failure::PROTOCOL,
                      "malformed reply: a greeting of " + std::to_string(header.length - 1) + " bytes");
    }
    std::string payload(header.length - 1, '\0');
    Greeting greeting;
    if (!receive_exact(session, payload.data(), payload.size(), "the greeting")) {
        return false;
    }
    if (!decode_greeting(payload, greeting) || greeting.version == 0) {
        return broken(session, Failure::PROTOCOL, "malformed reply: a greeting of version 0");
    }
    session.features = greeting.features;
    return receive_header(session, header);
}

// Receives the `size` bytes of a payload piece by piece, from byte `done` on,
// handing each to `take`, which returns false to stop (after recording why).
// The end of the stream first is a network failure in the middle of `what`.
bool receive_pieces(Session& session, std::uint64_t size, std::string_view what,
                    const std::function<bool(std::string_view piece)>& take, std::uint64_t done = 0)
{
    Chunk chunk; // NOLINT(cppcoreguidelines-pro-type-member-init): only what arrives is read
    while (done < size) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, chunk.size()));
        std::size_t got = 0;
        if (!receive_chunk(session, chunk.data(), wanted, got)) {
            return false;
        }
        if (got == 0) {
            session.transient = true;
            return broken(session, Failure::NETWORK,
                          session.peer + " closed the connection after " + std::to_string(done) + " of " +
                              std::to_string(size) + " bytes of " + std::string(what));
        }
        done += got;
        if (!take(std::string_view(chunk.data(), got))) {
            return false;
        }
    }
    return true;
}

// The most one splice is asked to move; a pipe takes far less at a time.
constexpr std::size_t MAX_SPLICE = std::size_t{1} << 30U;

// Moves the bytes of a file reply from byte `done` on straight into the
// sink's pipe, counting them in `done`, as long as the pipe takes them. It
// stops early, true, for receive_pieces to go on from `done` with what is
// left: when the server closed the connection (receive_pieces then finds the
// end too and says so), when splicing is not supported here, and when the pipe
// failed (`taken` is then false, the failure reported by the sink, and the
// rest of the reply is read and dropped). False for a failure of the
// connection. Never asks for more than the reply's remaining bytes, so the
// next reply stays on the socket.
bool splice_pieces(Session& session, std::uint64_t size, const Sink& sink, std::uint64_t& done, bool& taken)
{
    while (done < size) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, MAX_SPLICE));
        std::size_t moved = 0;
        int pipe_error = 0;
        if (!splice_chunk(session, sink.pipe, wanted, moved, pipe_error)) {
            if (pipe_error == 0) {
                return false;
            }
            if (pipe_error != EINVAL && pipe_error != ENOSYS) {
                taken = sink.moved(0, pipe_error);
            }
            return true;
        }
        if (moved == 0) {
            return true;
        }
        done += moved;
        if (!sink.moved(moved, 0)) {
            taken = false;
            return true;
        }
    }
    return true;
}

// Reads the text of an error reply into `text`. The connection stays in
// step: the server goes on reading requests after an error.
bool receive_error_text(Session& session, std::uint32_t length, std::string& text)
{
    if (length - 1 > MAX_ERROR_TEXT) {
        return broken(session, Failure::PROTOCOL,
                      "malformed reply: an error text of " + std::to_string(length - 1) + " bytes (at most " +
                          std::to_string(MAX_ERROR_TEXT) + ")");
    }
    const auto append = [&text](std::string_view piece) {
        text.append(piece);
        return true;
    };
    return receive_pieces(session, length - 1, "an error reply", append);
}

// Reads the text of an error reply and reports it.
bool receive_error(Session& session, std::uint32_t length, std::string_view request)
{
    std::string text;
    if (!receive_error_text(session, length, text)) {
        return false;
    }
    std::string message = "server error for ";
    message.append(request).append(": ").append(printable_name(text));
    // A server of the extensions out of descriptors: the same request may pass
    // on a new connection a little later.
    if (text == SERVER_BUSY && session.features != 0) {
        session.transient = true;
    }
    if (text == TOO_LARGE && !offers(session, FEATURE_RANGES)) {
        message.append(" (this server cannot send files of 4 GiB or more: it does not offer ranges)");
    }
    return fail(session.failure, Failure::SERVER, message);
}

// Whether `byte` may be part of a line of text.
bool is_text(std::uint8_t byte)
{
    return (byte >= 0x20 && byte < 0x7f) || byte == '\t' || byte == '\r' || byte == '\n';
}

bool unexpected_reply(Session& session, const Header& header, std::string_view request)
{
    // A header of text ("HTTP/1.1 400...") comes from a peer that speaks
    // another protocol: no type of this one is a text character.
    const bool text = std::all_of(header.field.begin(), header.field.end(), is_text) &&
                      is_text(static_cast<std::uint8_t>(header.type));
    if (text) {
        std::string start(header.field.begin(), header.field.end());
        start.push_back(static_cast<char>(header.type));
        return broken(session, Failure::PROTOCOL,
                      session.peer + " does not speak this protocol: it answered in text (" + quoted(start) +
                          "...); is it a fileserver's port?");
    }
    std::string message = "malformed reply: type ";
    message.append(std::to_string(static_cast<unsigned>(header.type)))
        .append(" in answer to ")
        .append(request);
    return broken(session, Failure::PROTOCOL, message);
}

bool bad_entry(Session& session, std::size_t offset, std::string_view problem)
{
    std::string message = "malformed reply: ";
    message.append(problem).append(" at byte ").append(std::to_string(offset)).append(" of the list");
    return broken(session, Failure::PROTOCOL, message);
}

// Checks the entries of `list` that have arrived completely, from `next` on,
// and records where each starts. `size` is the whole payload's announced size,
// so an entry that would run past it is found as soon as its length byte is in.
bool check_entries(Session& session, NameList& list, std::uint64_t size, std::size_t& next)
{
    const std::string& entries = list.entries;
    while (next < entries.size()) {
        const auto length = static_cast<unsigned char>(entries[next]);
        if (length == 0 || next + 1 + length > size) {
            return bad_entry(session, next, "bad name entry");
        }
        if (next + 1 + length > entries.size()) {
            return true; // the rest of this entry is still on its way
        }
        const std::string_view name(entries.data() + next + 1, length);
        // Neither can be part of a file's name; taken as one, either would let
        // a listed name stand for another (split by list -0) or for a path.
        if (name.find('\0') != std::string_view::npos) {
            return bad_entry(session, next, "a name with a zero byte");
        }
        if (name.find('/') != std::string_view::npos) {
            return bad_entry(session, next, "a name with '/'");
        }
        // The server lists no name that begins with a dot ("." and ".." and
        // hidden files alike). Taken from a list, such a name would have
        // list | get pipelines write over the user's dotfiles.
        if (name.front() == '.') {
            return bad_entry(session, next, "a hidden name");
        }
        list.offsets.push_back(static_cast<std::uint32_t>(next));
        next += 1 + length;
    }
    return true;
}

} // namespace

std::size_t drop_repeated_names(NameList& list)
{
    std::deque<std::uint32_t>& offsets = list.offsets;
    // The entries' positions, sorted by name and, for one name, by position:
    // the first of each run of equal names is the one the server gave first.
    std::vector<std::uint32_t> order(offsets.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<std::uint32_t>(i);
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::string_view first = listed_name(list, offsets[a]);
        const std::string_view second = listed_name(list, offsets[b]);
        return first < second || (first == second && a < b);
    });
    // A repeated entry is marked by an offset no entry can have: past the end.
    constexpr std::uint32_t REPEATED = 0xffffffffU;
    std::size_t dropped = 0;
    std::uint32_t run_first = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && listed_name(list, offsets[order[i]]) == listed_name(list, offsets[run_first])) {
            offsets[order[i]] = REPEATED;
            ++dropped;
        } else {
            run_first = order[i];
        }
    }
    order = {};
    std::erase(offsets, REPEATED);
    return dropped;
}

std::string_view listed_name(const NameList& list, std::uint32_t offset)
{
    const auto length = static_cast<unsigned char>(list.entries[offset]);
    return std::string_view(list.entries).substr(offset + 1, length);
}

bool request_list(Session& session, NameList& list)
{
    if (!send_request(session, Type::LIST, "")) {
        return false;
    }
    Header header;
    if (!receive_header(session, header)) {
        return false;
    }
    if (header.type == Type::ERROR) {
        return receive_error(session, header.length, "the list");
    }
    if (header.type != Type::LIST) {
        return unexpected_reply(session, header, "a list request");
    }
    const std::uint64_t size = header.length - 1;
    std::size_t next = 0;
    const auto take = [&](std::string_view piece) {
        std::string& entries = list.entries;
        if (entries.size() + piece.size() > entries.capacity()) {
            // Twice what has arrived, and the whole announced size once that
            // is at least half of it. Growing copies what arrived into the new
            // buffer; so it never has to copy more than half the list, and the
            // old and new buffers together never hold more than its size.
            const std::uint64_t wanted = 2 * (entries.size() + piece.size());
            entries.reserve(wanted >= size / 2 ? size : wanted);
        }
        entries.append(piece);
        return check_entries(session, list, size, next);
    };
    return receive_pieces(session, size, "the list", take);
}

bool is_sound_version(std::uint64_t size, std::int64_t seconds, std::uint32_t nanoseconds)
{
    constexpr std::int64_t NANOSECONDS = 1000000000;
    constexpr std::int64_t LATEST = std::numeric_limits<std::int64_t>::max() / NANOSECONDS - 1;
    constexpr std::int64_t EARLIEST = std::numeric_limits<std::int64_t>::min() / NANOSECONDS + 1;
    return size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
           nanoseconds < NANOSECONDS && seconds >= EARLIEST && seconds <= LATEST;
}

bool is_requestable_name(std::string_view name)
{
    return !name.empty() && name.size() <= MAX_REQUESTED_NAME;
}

bool offers(const Session& session, std::uint32_t feature)
{
    return (session.features & feature) != 0;
}

namespace
{

// Hands the `size` bytes of a reply's payload to `sink`: straight into its
// pipe where it has one and the connection is plain, else piece by piece. A
// sink that failed leaves `taken` false; the rest is read and dropped.
bool pass_on(Session& session, std::uint64_t size, const Sink& sink, std::string_view request, bool& taken)
{
    const auto write = [&](std::string_view piece) {
        // After the sink failed, the rest of the reply is still read, so that
        // the next request finds the connection in step.
        taken = taken && sink.write(piece);
        return true;
    };
    std::uint64_t done = 0;
    return (sink.pipe < 0 || session.tls != nullptr || splice_pieces(session, size, sink, done, taken)) &&
           receive_pieces(session, size, request, write, done);
}

// Says, as a protocol failure, that the version in the answer to `request`
// cannot be a file's; false when it can.
bool unsound_version(Session& session, const FileVersion& version, std::string_view request)
{
    if (is_sound_version(version.size, version.mtime_seconds, version.mtime_nanoseconds)) {
        return false;
    }
    broken(session, Failure::PROTOCOL,
           "malformed reply: a version of " + std::to_string(version.size) + " bytes modified at " +
               std::to_string(version.mtime_seconds) + "." + std::to_string(version.mtime_nanoseconds) +
               " in answer to " + std::string(request));
    return true;
}

// Reads the answer to a range of no bytes: the version, or an error (read
// without a word: the request after it gets the same answer).
bool read_probe(Session& session, const Header& header, FileProbe& probe)
{
    if (header.type == Type::ERROR) {
        std::string ignored;
        return receive_error_text(session, header.length, ignored);
    }
    if (header.type != Type::RANGE || header.length - 1 != RANGE_REPLY_HEADER_SIZE) {
        return unexpected_reply(session, header, "a range request");
    }
    std::array<char, RANGE_REPLY_HEADER_SIZE> bytes{};
    if (!receive_exact(session, bytes.data(), bytes.size(), "a range reply")) {
        return false;
    }
    std::string_view rest(bytes.data(), bytes.size());
    probe.known = take_version(rest, probe.version);
    return !(probe.known && unsound_version(session, probe.version, "a range request"));
}

// Reads the answer to the range of no bytes that went before another request.
bool receive_probe(Session& session, FileProbe& probe, Header* next = nullptr)
{
    Header first;
    Header& header = next != nullptr ? *next : first;
    if (next == nullptr && !receive_header(session, header)) {
        return false;
    }
    // With `next`, its header is the answer to the range; the header after
    // the answer is read into it.
    if (!read_probe(session, header, probe)) {
        return false;
    }
    return next == nullptr || receive_header(session, *next);
}

} // namespace

bool keep_in_flight(std::size_t most, const std::function<Ask()>& ask, const std::function<bool()>& answer)
{
    std::size_t outstanding = 0;
    bool more = true;
    for (;;) {
        while (more && outstanding < most) {
            const Ask asked = ask();
            if (asked == Ask::FAILED) {
                return false;
            }
            if (asked != Ask::ASKED) {
                more = asked == Ask::LATER;
                break;
            }
            ++outstanding;
        }
        if (outstanding == 0) {
            return true;
        }
        if (!answer()) {
            return false;
        }
        --outstanding;
    }
}

bool queue_request(Session& session, Type type, std::string_view payload)
{
    std::string message;
    append_message(message, type, payload);
    return queue_send(session, message);
}

bool receive_file(Session& session, std::string_view name, const Sink& sink, bool& taken)
{
    taken = true;
    Header header;
    if (!receive_header(session, header)) {
        return false;
    }
    const std::string request = quoted(name);
    if (header.type == Type::ERROR) {
        return receive_error(session, header.length, request);
    }
    if (header.type != Type::FILE) {
        return unexpected_reply(session, header, "the request for " + request);
    }
    sink.begin(header.length - 1);
    return pass_on(session, header.length - 1, sink, request, taken);
}

bool request_file(Session& session, std::string_view name, const Sink& sink, FileProbe* probe)
{
    const bool probing = probe != nullptr && !session.hello_sent;
    const std::string range = probing ? encode_range_request(0, 0, name) : std::string();
    const bool sent = probing ? send_requests(session, {{Type::RANGE, range}, {Type::FILE, name}})
                              : send_request(session, Type::FILE, name);
    if (!sent) {
        return false;
    }
    Header header;
    if (!receive_header(session, header)) {
        return false;
    }
    // A server with the extensions answers the range first.
    if (probing && offers(session, FEATURE_RANGES) && !receive_probe(session, *probe, &header)) {
        return false;
    }
    const std::uint32_t length = header.length;
    const std::string request = quoted(name);
    if (header.type == Type::ERROR) {
        // The version says the file is too large for this reply: its bytes
        // come by ranges, without a word about the error.
        if (probe != nullptr && probe->known && probe->version.size >= std::uint64_t{MAX_FILE_REPLY} &&
            offers(session, FEATURE_RANGES)) {
            std::string text;
            probe->needs_ranges = receive_error_text(session, length, text);
            return false;
        }
        return receive_error(session, length, request);
    }
    if (header.type != Type::FILE) {
        return unexpected_reply(session, header, "the request for " + request);
    }
    // A file that changed between the range and the file reply: the version
    // is not the one of these bytes.
    if (probe != nullptr && probe->known && probe->version.size != length - 1) {
        probe->known = false;
    }
    sink.begin(length - 1);
    bool taken = true;
    return pass_on(session, length - 1, sink, request, taken) && taken;
}

namespace
{

// Reads the directory page whose header is `header`, the reply to the
// directory request for `request`.
bool receive_page(Session& session, const Header& header, const std::string& request, std::string& page)
{
    if (header.type != Type::DIRECTORY) {
        return unexpected_reply(session, header, "the directory request for " + request);
    }
    if (header.length - 1 > MAX_DIRECTORY_PAGE || header.length - 1 < DIRECTORY_PAGE_HEADER_SIZE) {
        return broken(session, Failure::PROTOCOL,
                      "malformed reply: a directory page of " + std::to_string(header.length - 1) + " bytes");
    }
    page.resize(header.length - 1);
    return receive_exact(session, page.data(), page.size(), "a directory page");
}

} // namespace

bool request_directory(Session& session, std::string_view path, std::uint64_t cookie, std::string& page)
{
    page.clear();
    return send_request(session, Type::DIRECTORY, encode_directory_request(cookie, path)) &&
           receive_directory(session, path, page);
}

bool receive_directory(Session& session, std::string_view path, std::string& page)
{
    page.clear();
    const std::string request = path.empty() ? std::string("the served directory") : quoted(path);
    Header header;
    if (!receive_header(session, header)) {
        return false;
    }
    if (header.type == Type::ERROR) {
        return receive_error(session, header.length, request);
    }
    return receive_page(session, header, request, page);
}

bool request_first_page(Session& session, std::string& page, bool& tree)
{
    page.clear();
    if (session.hello_sent) {
        tree = offers(session, FEATURE_PATHS) && offers(session, FEATURE_DIRECTORY);
        return true;
    }
    if (!send_requests(session, {{Type::DIRECTORY, encode_directory_request(0, "")}, {Type::FILE, ""}})) {
        return false;
    }
    Header header;
    if (!receive_header(session, header)) {
        return false;
    }
    tree = offers(session, FEATURE_PATHS) && offers(session, FEATURE_DIRECTORY);
    if (offers(session, FEATURE_DIRECTORY)) {
        // The page's reply: a refusal is left for the listing to ask again
        // and report.
        if (header.type == Type::ERROR) {
            std::string ignored;
            if (!receive_error_text(session, header.length, ignored)) {
                return false;
            }
        } else if (!receive_page(session, header, "the served directory", page)) {
            return false;
        }
        if (!receive_header(session, header)) {
            return false;
        }
    }
    if (header.type != Type::ERROR) {
        return unexpected_reply(session, header, "a request for the empty name");
    }
    std::string ignored;
    return receive_error_text(session, header.length, ignored);
}

bool request_version(Session& session, std::string_view path, FileProbe& probe)
{
    probe.known = false;
    if (session.discovered && !offers(session, FEATURE_RANGES)) {
        return true;
    }
    const bool fresh = !session.hello_sent;
    const std::string range = encode_range_request(0, 0, path);
    const bool sent = fresh ? send_requests(session, {{Type::RANGE, range}, {Type::FILE, ""}})
                            : send_request(session, Type::RANGE, range);
    if (!sent) {
        return false;
    }
    Header header;
    if (fresh) {
        // The greeting, when there is one, is read with the first header.
        if (!receive_header(session, header)) {
            return false;
        }
        if (offers(session, FEATURE_RANGES) && !receive_probe(session, probe, &header)) {
            return false;
        }
        if (header.type != Type::ERROR) {
            return unexpected_reply(session, header, "a request for the empty name");
        }
        std::string ignored;
        return receive_error_text(session, header.length, ignored);
    }
    return receive_probe(session, probe);
}

RangeResult receive_range(Session& session, std::string_view path, std::uint64_t offset, std::uint64_t length,
                          const FileVersion* expected, FileVersion& version, const Sink& sink,
                          std::uint64_t& count, bool& taken)
{
    taken = true;
    count = 0;
    const std::string request = quoted(path);
    Header header;
    if (!receive_header(session, header)) {
        return RangeResult::FAILED;
    }
    if (header.type == Type::ERROR) {
        receive_error(session, header.length, request);
        return RangeResult::FAILED;
    }
    if (header.type != Type::RANGE || header.length - 1 < RANGE_REPLY_HEADER_SIZE) {
        unexpected_reply(session, header, "the range request for " + request);
        return RangeResult::FAILED;
    }
    std::array<char, RANGE_REPLY_HEADER_SIZE> bytes{};
    if (!receive_exact(session, bytes.data(), bytes.size(), "a range reply")) {
        return RangeResult::FAILED;
    }
    std::string_view rest(bytes.data(), bytes.size());
    std::uint64_t first = 0;
    take_version(rest, version);
    take_big_endian(rest, first);
    if (unsound_version(session, version, "the range request for " + request)) {
        return RangeResult::FAILED;
    }
    count = header.length - 1 - RANGE_REPLY_HEADER_SIZE;
    // What the server may send: from the offset asked for, never past the end
    // of the version it announces, never more than asked.
    const std::uint64_t due =
        offset > version.size ? 0 : std::min({length, version.size - offset, MAX_RANGE_DATA});
    if (first != offset || offset > version.size || count > due || (count == 0 && due > 0)) {
        broken(session, Failure::PROTOCOL,
               "malformed reply: a range of " + std::to_string(count) + " bytes from " +
                   std::to_string(first) + " in answer to " + std::to_string(length) + " bytes from " +
                   std::to_string(offset) + " of " + request + " (" + std::to_string(version.size) +
                   " bytes)");
        return RangeResult::FAILED;
    }
    if (expected != nullptr && !(version == *expected)) {
        // The rest of this reply is not wanted; a new connection is quicker
        // than reading it.
        session.in_step = false;
        return RangeResult::CHANGED;
    }
    if (!pass_on(session, count, sink, request, taken)) {
        return RangeResult::FAILED;
    }
    return RangeResult::DONE;
}

namespace
{

// How many range requests of one file are outstanding at once.
constexpr std::size_t RANGES_AT_ONCE = 64;

} // namespace

RangeResult request_range(Session& session, std::string_view path, std::uint64_t offset, std::uint64_t length,
                          const FileVersion* expected, FileVersion& version, const Sink& sink,
                          std::uint64_t& count, bool& taken)
{
    if (!send_request(session, Type::RANGE, encode_range_request(offset, length, path))) {
        taken = true;
        count = 0;
        return RangeResult::FAILED;
    }
    return receive_range(session, path, offset, length, expected, version, sink, count, taken);
}

RangeResult request_ranges(Session& session, std::string_view path, const std::vector<RangeAsk>& ranges,
                           const FileVersion& expected, const std::function<bool(std::size_t index)>& before,
                           const std::function<bool(std::size_t index, std::string_view bytes)>& write)
{
    std::size_t asked = 0;
    std::size_t answered = 0;
    RangeResult result = RangeResult::DONE;
    const auto ask = [&] {
        if (asked == ranges.size()) {
            return Ask::DONE;
        }
        const RangeAsk& range = ranges[asked++];
        return queue_request(session, Type::RANGE, encode_range_request(range.offset, range.length, path))
                   ? Ask::ASKED
                   : Ask::FAILED;
    };
    const auto answer = [&] {
        const std::size_t i = answered++;
        if (!before(i)) {
            session.in_step = false;
            result = RangeResult::FAILED;
            return false;
        }
        Sink sink;
        sink.write = [&write, i](std::string_view bytes) { return write(i, bytes); };
        FileVersion version;
        std::uint64_t count = 0;
        bool taken = true;
        result = receive_range(session, path, ranges[i].offset, ranges[i].length, &expected, version, sink,
                               count, taken);
        if (result == RangeResult::DONE && taken && count == ranges[i].length) {
            return true;
        }
        if (result == RangeResult::DONE && taken) {
            broken(session, Failure::PROTOCOL,
                   "malformed reply: a range of " + std::to_string(count) + " bytes of " + quoted(path) +
                       " where its version has " + std::to_string(ranges[i].length));
        }
        // The replies to the requests after it are still on their way.
        session.in_step = false;
        if (result != RangeResult::CHANGED) {
            result = RangeResult::FAILED;
        }
        return false;
    };
    if (!keep_in_flight(RANGES_AT_ONCE, ask, answer) && result == RangeResult::DONE) {
        result = RangeResult::FAILED;
    }
    return result;
}

namespace
{

// Reads the reply to a signature request whose header `header` has arrived
// into `head` and `signature.blocks`.
SignatureResult receive_signature_page(Session& session, const Header& header, std::string_view path,
                                       std::uint64_t first, std::uint32_t most, SignatureHead& head,
                                       Signature& signature)
{
    const std::string request = quoted(path);
    if (header.type == Type::ERROR) {
        std::string text;
        if (!receive_error_text(session, header.length, text)) {
            return SignatureResult::FAILED;
        }
        if (text == FILE_CHANGED) {
            return SignatureResult::CHANGED;
        }
        fail(session.failure, Failure::SERVER,
             "server error for the signature of " + request + ": " + printable_name(text));
        return SignatureResult::FAILED;
    }
    if (header.type != Type::SIGNATURE) {
        unexpected_reply(session, header, "the signature request for " + request);
        return SignatureResult::FAILED;
    }
    if (header.length > MAX_SIGNATURE_REPLY_LENGTH || header.length - 1 < SIGNATURE_PAGE_HEADER_SIZE) {
        broken(session, Failure::PROTOCOL,
               "malformed reply: a signature page of " + std::to_string(header.length - 1) + " bytes");
        return SignatureResult::FAILED;
    }
    std::string page(header.length - 1, '\0');
    if (!receive_exact(session, page.data(), page.size(), "a signature page")) {
        return SignatureResult::FAILED;
    }
    if (!decode_signature_page(page, first, most, head, signature.blocks)) {
        broken(session, Failure::PROTOCOL,
               "malformed reply: a signature page of " + request + " out of bounds");
        return SignatureResult::FAILED;
    }
    return SignatureResult::DONE;
}

SignatureResult request_signature_page(Session& session, std::string_view path, std::uint64_t first,
                                       std::uint32_t most, SignatureHead& head, Signature& signature)
{
    Header header;
    if (!send_request(session, Type::SIGNATURE, encode_signature_request(first, most, path)) ||
        !receive_header(session, header)) {
        return SignatureResult::FAILED;
    }
    return receive_signature_page(session, header, path, first, most, head, signature);
}

// The first page on a connection's first request: HELLO, the signature
// request and a file request for the empty name go out together. A server
// with signatures answers the greeting, the page and the refusal; one with
// the extensions but without signatures, the greeting and the refusal; any
// other, the refusal alone. Nothing is waited for in vain.
SignatureResult request_first_page(Session& session, std::string_view path, std::uint32_t most,
                                   Signature& signature)
{
    Header header;
    if (!send_requests(session,
                       {{Type::SIGNATURE, encode_signature_request(0, most, path)}, {Type::FILE, ""}}) ||
        !receive_header(session, header)) {
        return SignatureResult::FAILED;
    }
    SignatureResult result = SignatureResult::NOT_OFFERED;
    if (offers(session, FEATURE_SIGNATURES)) {
        result = receive_signature_page(session, header, path, 0, most, signature.head, signature);
        if (!session.in_step || !receive_header(session, header)) {
            return SignatureResult::FAILED;
        }
    }
    if (header.type != Type::ERROR) {
        unexpected_reply(session, header, "a request for the empty name");
        return SignatureResult::FAILED;
    }
    std::string ignored;
    return receive_error_text(session, header.length, ignored) ? result : SignatureResult::FAILED;
}

// How many hash requests are outstanding at most: their replies are small
// (a page head), so the server never waits for the client to read them, and
// enough are queued that it always has the next one to work on.
constexpr std::size_t HASHES_AT_ONCE = 64;
// A signature request's bytes besides its path: header, first block, count.
constexpr std::size_t SIGNATURE_REQUEST_BYTES = 5 + 8 + 4;

} // namespace

bool request_hashes(Session& session, const std::vector<std::string_view>& paths,
                    const std::function<bool(std::size_t index, const SignatureHead* head)>& take)
{
    std::size_t asked = 0;
    std::size_t answered = 0;
    std::size_t request_bytes = 0; // of the requests outstanding
    const auto ask = [&] {
        if (asked == paths.size()) {
            return Ask::DONE;
        }
        const std::size_t bytes = SIGNATURE_REQUEST_BYTES + paths[asked].size();
        if (session.tls != nullptr && answered < asked && request_bytes + bytes > TLS_REQUEST_BYTES) {
            return Ask::LATER;
        }
        request_bytes += bytes;
        return queue_signature_head(session, paths[asked++]) ? Ask::ASKED : Ask::FAILED;
    };
    const auto answer = [&] {
        const std::size_t index = answered++;
        request_bytes -= SIGNATURE_REQUEST_BYTES + paths[index].size();
        Signature signature;
        const SignatureResult result = receive_signature_head(session, paths[index], signature);
        if (result != SignatureResult::FAILED &&
            take(index, result == SignatureResult::DONE ? &signature.head : nullptr)) {
            return true;
        }
        // The replies to the requests after it are still on their way.
        session.in_step = session.in_step && answered == asked;
        return false;
    };
    return keep_in_flight(HASHES_AT_ONCE, ask, answer);
}

bool queue_signature_head(Session& session, std::string_view path)
{
    return queue_request(session, Type::SIGNATURE, encode_signature_request(0, 0, path));
}

SignatureResult receive_signature_head(Session& session, std::string_view path, Signature& signature,
                                       std::string* refusal)
{
    signature = Signature{};
    Header header;
    if (!receive_header(session, header)) {
        return SignatureResult::FAILED;
    }
    if (header.type == Type::ERROR && refusal != nullptr) {
        if (!receive_error_text(session, header.length, *refusal)) {
            return SignatureResult::FAILED;
        }
        return *refusal == FILE_CHANGED ? SignatureResult::CHANGED : SignatureResult::FAILED;
    }
    return receive_signature_page(session, header, path, 0, 0, signature.head, signature);
}

SignatureResult request_signature(Session& session, std::string_view path, bool blocks, Signature& signature)
{
    signature = Signature{};
    const std::uint32_t most = blocks ? MAX_SIGNATURE_PAGE_BLOCKS : 0;
    if (session.discovered && !offers(session, FEATURE_SIGNATURES)) {
        return SignatureResult::NOT_OFFERED;
    }
    SignatureResult result = session.hello_sent
                                 ? request_signature_page(session, path, 0, most, signature.head, signature)
                                 : request_first_page(session, path, most, signature);
    while (result == SignatureResult::DONE && blocks &&
           signature.blocks.size() < signature.head.block_count) {
        SignatureHead head;
        result = request_signature_page(session, path, signature.blocks.size(), most, head, signature);
        if (result == SignatureResult::DONE && !continues_signature(signature, head)) {
            return SignatureResult::CHANGED;
        }
    }
    return result;
}

} // namespace fileclient
