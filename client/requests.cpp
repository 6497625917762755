#include "requests.h"

#include "printable.h"
#include "wire.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace fileclient
{

namespace
{

// An error text is a short sentence; a longer one means the stream is not what
// it claims to be. The manual states this limit.
constexpr std::uint32_t MAX_ERROR_TEXT = 64 * 1024;

// Reply payloads are read in pieces of at most this size, so that what a
// header announces is never allocated before it arrives.
constexpr std::size_t CHUNK_SIZE = std::size_t{256} * 1024;

using Chunk = std::array<char, CHUNK_SIZE>;

bool send_request(Session& session, Type type, std::string_view payload)
{
    std::string message;
    const LengthField length = encode_length(static_cast<std::uint32_t>(payload.size() + 1));
    message.append(length.begin(), length.end());
    message.push_back(static_cast<char>(type));
    message.append(payload);
    return send_exact(session, message.data(), message.size());
}

// A reply header as it arrived.
struct Header {
    LengthField field{};
    Type type{};
    std::uint32_t length = 0;
};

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
    return true;
}

// Receives the `size` bytes of a payload piece by piece, from byte `done` on,
// handing each to `take`, which returns false to stop (after recording why).
// The end of the stream first is a network failure in the middle of `what`.
bool receive_pieces(Session& session, std::uint64_t size, std::string_view what,
                    const std::function<bool(std::string_view piece)>& take, std::uint64_t done = 0)
{
    Chunk chunk{};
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

// Reads the text of an error reply and reports it. The connection stays in
// step: the server goes on reading requests after an error.
bool receive_error(Session& session, std::uint32_t length, std::string_view request)
{
    if (length - 1 > MAX_ERROR_TEXT) {
        return broken(session, Failure::PROTOCOL,
                      "malformed reply: an error text of " + std::to_string(length - 1) + " bytes (at most " +
                          std::to_string(MAX_ERROR_TEXT) + ")");
    }
    std::string text;
    const auto append = [&text](std::string_view piece) {
        text.append(piece);
        return true;
    };
    if (!receive_pieces(session, length - 1, "an error reply", append)) {
        return false;
    }
    std::string message = "server error for ";
    message.append(request).append(": ").append(printable_name(text));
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

bool is_requestable_name(std::string_view name)
{
    return !name.empty() && name.size() <= MAX_REQUESTED_NAME;
}

bool request_file(Session& session, std::string_view name, const Sink& sink)
{
    if (!send_request(session, Type::FILE, name)) {
        return false;
    }
    Header header;
    if (!receive_header(session, header)) {
        return false;
    }
    const std::uint32_t length = header.length;
    const std::string request = quoted(name);
    if (header.type == Type::ERROR) {
        return receive_error(session, length, request);
    }
    if (header.type != Type::FILE) {
        return unexpected_reply(session, header, "the request for " + request);
    }
    bool taken = true;
    const auto pass_on = [&](std::string_view piece) {
        // After the sink failed, the rest of the reply is still read, so that
        // the next request finds the connection in step.
        taken = taken && sink.write(piece);
        return true;
    };
    sink.begin(length - 1);
    std::uint64_t done = 0;
    const bool received =
        (sink.pipe < 0 || session.tls != nullptr || splice_pieces(session, length - 1, sink, done, taken)) &&
        receive_pieces(session, length - 1, request, pass_on, done);
    return received && taken;
}

} // namespace fileclient
