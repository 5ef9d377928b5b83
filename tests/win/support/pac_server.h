#pragma once
// A company's proxy configuration server: answers every request on a loopback port with a PAC
// script, after `delay` (a server that is slow or half-broken, as automatic configuration meets
// them). Stops and closes on destruction without waiting out the delay.
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace zarn::wintest {

struct PacServer {
  std::string script;
  std::chrono::milliseconds delay;
  SOCKET listener = INVALID_SOCKET;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit PacServer(std::string pac, std::chrono::milliseconds answer_after = {})
      : script(std::move(pac)), delay(answer_after) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("the PAC server cannot listen");
    port = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~PacServer() {
    stop = true;
    thread.join();
    closesocket(listener);
  }
  PacServer(const PacServer&) = delete;
  PacServer& operator=(const PacServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac"; }

 private:
  void serve() {
    while (!stop) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener, &ready);
      timeval wait{0, 100 * 1000};
      if (select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
      SOCKET client = accept(listener, nullptr, nullptr);
      if (client == INVALID_SOCKET) continue;
      char request[8192];
      recv(client, request, sizeof request, 0);
      for (auto waited = std::chrono::milliseconds(0); waited < delay && !stop;
           waited += std::chrono::milliseconds(50))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
          "Content-Length: " +
          std::to_string(script.size()) + "\r\nConnection: close\r\n\r\n" + script;
      if (!stop) send(client, reply.data(), static_cast<int>(reply.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }
};

}  // namespace zarn::wintest
