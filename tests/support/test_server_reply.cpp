/*
 * Builds canned replies from a default Reply, setting only what differs, so all other fields,
 * including the status in ok, keep their defaults.
 */
#include "support/test_server.h"

namespace ql::testing {

Reply Reply::ok(std::string body) {
    Reply reply;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::with_status(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::redirect(std::string location, int status) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

}  // namespace ql::testing
