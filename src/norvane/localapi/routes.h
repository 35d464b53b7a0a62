#pragma once
// The route table of the local HTTP API. Each entry names its method, path,
// request model and handler; body validation, dispatch and the OpenAPI
// description are all read from it.
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "norvane/json/wire.h"
#include "norvane/localapi/model.h"

namespace norvane::localapi {

using Handler = boost::asio::awaitable<json::Json> (*)(json::Json body);

struct Route {
  boost::beast::http::verb method;
  std::string_view path;
  const Model* model;  ///< nullptr: the route takes no body
  Handler handler;
  std::string_view operation;  ///< the handler's name, the OpenAPI operation id
  std::string_view summary;
};

/// Every route the API serves.
std::span<const Route> routes();

/// The path of the API description itself.
inline constexpr std::string_view OPENAPI_PATH = "/openapi.json";

/// The OpenAPI 3.1 description of routes() and their models.
json::Json openapi_document();

}  // namespace norvane::localapi
