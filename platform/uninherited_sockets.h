// Boost.Asio sockets that a program started from this process does not inherit.
//
// Asio opens its sockets without close-on-exec. A program the application starts while a
// connection is open (a browser, a helper, from any of its threads) would then hold a copy of
// the connection: it could read and write the TLS stream's bytes, and the peer would not see the
// connection end when the client closes it. So the sockets are opened here, close-on-exec from
// their first moment (setting it afterwards leaves a moment in which another thread's start
// copies the socket), and handed to Asio.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <memory>
#include <utility>

namespace vorna::platform {

// Closes `socket` and opens it again for `protocol`; `error` tells why it could not be opened.
template <typename Socket>
void openUninherited(Socket& socket, const typename Socket::protocol_type& protocol,
                     boost::system::error_code& error) {
    boost::system::error_code ignored;  // a socket that was not open is the usual case
    socket.close(ignored);
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        error.assign(errno, boost::system::system_category());
        return;
    }
    error.clear();
    socket.assign(protocol, fd, error);
    if (error) ::close(fd);
}

namespace uninherited_detail {

// One range connect: the endpoints in turn until one connects, each on a socket of its own.
template <typename Socket, typename Endpoints, typename Handler>
class RangeConnect : public std::enable_shared_from_this<RangeConnect<Socket, Endpoints, Handler>> {
public:
    using Endpoint = typename Socket::endpoint_type;

    RangeConnect(Socket& socket, const Endpoints& endpoints, Handler handler)
        : socket_(socket),
          endpoints_(endpoints),
          next_(endpoints_.begin()),
          handler_(std::move(handler)) {}

    // Starts the attempt at `next_`, or ends with `last` (the previous attempt's error) when
    // none is left or none can be opened.
    void tryNext(boost::system::error_code last) {
        for (; next_ != endpoints_.end(); ++next_) {
            const Endpoint endpoint = *next_;
            openUninherited(socket_, endpoint.protocol(), last);
            if (last) continue;  // another family may still open (IPv6 switched off, say)
            socket_.async_connect(endpoint, [self = this->shared_from_this(),
                                             endpoint](const boost::system::error_code& error) {
                self->connected(error, endpoint);
            });
            return;
        }
        // The handler never runs inside the call that started the connect.
        boost::asio::post(socket_.get_executor(), [self = this->shared_from_this(), last] {
            self->finish(last, Endpoint());
        });
    }

private:
    void connected(const boost::system::error_code& error, const Endpoint& endpoint) {
        if (!error) return finish(error, endpoint);
        // Closed or cancelled by its owner (a deadline, a cancel): no further endpoint is tried.
        if (!socket_.is_open() || error == boost::asio::error::operation_aborted) {
            return finish(boost::asio::error::operation_aborted, Endpoint());
        }
        ++next_;
        tryNext(error);
    }

    void finish(const boost::system::error_code& error, const Endpoint& endpoint) {
        std::move(handler_)(error, endpoint);
    }

    Socket& socket_;
    const Endpoints endpoints_;
    typename Endpoints::const_iterator next_;
    Handler handler_;
};

}  // namespace uninherited_detail

// As boost::asio::async_connect over a sequence of endpoints, each tried on a socket opened by
// openUninherited. `handler(error, endpoint)` runs once, on the socket's executor, with the
// endpoint that connected; or with the last attempt's error (not_found when there was none) and
// no endpoint; or with operation_aborted when the socket was closed or the attempt cancelled
// meanwhile. The socket must outlive the connect, as with Asio's own.
template <typename Socket, typename Endpoints, typename Handler>
void asyncConnectUninherited(Socket& socket, const Endpoints& endpoints, Handler handler) {
    using Connect = uninherited_detail::RangeConnect<Socket, Endpoints, Handler>;
    std::make_shared<Connect>(socket, endpoints, std::move(handler))
        ->tryNext(boost::asio::error::not_found);
}

}  // namespace vorna::platform
