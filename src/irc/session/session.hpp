// One connected run of a Connection: its stream, queues, end signal, threads.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "irc/connection.hpp"
#include "irc/transport/stream.hpp"

namespace irc {

struct Connection::Session {
    std::unique_ptr<transport::Stream> stream;
    std::shared_ptr<LineQueue> pwrite = std::make_shared<LineQueue>(10);
    std::shared_ptr<ErrorQueue> errors = std::make_shared<ErrorQueue>(10);
    std::shared_ptr<sync::EndSignal> end;
    std::shared_ptr<const irc::Encoding> encoding;
    std::thread reader, writer, pinger;
    bool welcomed = false;  // the server sent "001" on this session (under the main lock)

    std::vector<std::thread::id> threadIds() const {
        return {reader.get_id(), writer.get_id(), pinger.get_id()};
    }
};

// Splits "host:port" the way Connect checks it: the port follows the last
// colon; a host with a colon must be in brackets. False on a malformed text.
bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port);

}  // namespace irc
