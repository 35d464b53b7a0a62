/*
 * Declares the request models as lists of fields, where a field with no default is required. The
 * ROUTES table binds each method and path to a model, handler, operation id and summary. routes()
 * exposes that table, and openapi_document walks it to build the path items and component schemas.
 * It then adds the two error schemas that every 422 response references.
 */
#include "norvane/localapi/routes.h"

#include <array>
#include <cctype>
#include <string>

#include "norvane/localapi/handlers.h"

namespace norvane::localapi {
namespace {

using boost::beast::http::verb;
using json::Json;

// These shared fields keep host, user and port spelled alike on every SSH route. host and user are
// required, and port defaults to 22.
Field host_field() { return {"host", FieldType::Text, std::nullopt, "host name or address"}; }
Field user_field() { return {"user", FieldType::Text, std::nullopt, "account on the host"}; }
Field port_field() { return {"port", FieldType::Integer, Json(22), "SSH port"}; }
// The default timeout in whole seconds differs by route: 60 for commands and Slurm, 300 for rsync.
Field timeout_field(int seconds) { return {"timeout", FieldType::Integer, Json(seconds), "seconds"}; }

// Unlike the other models, timeout here is a Number defaulting to 3.0, so fractional seconds such
// as 0.5 pass.
const Model HOST_CHECK{"HostCheckRequest",
                       {host_field(),
                        {"port", FieldType::Integer, Json(22), "TCP port"},
                        {"timeout", FieldType::Number, Json(3.0), "seconds allowed for the connection"}}};
const Model SHELL{"ShellRequest",
                  {{"command", FieldType::Text, std::nullopt, "command text for a login bash"}, timeout_field(60)}};
const Model SSH_RUN{"SSHRunRequest",
                    {host_field(), user_field(), port_field(),
                     {"command", FieldType::Text, std::nullopt, "command text for the account's shell"},
                     timeout_field(60)}};
const Model RSYNC_UPLOAD{"RsyncUploadRequest",
                         {host_field(), user_field(), port_field(),
                          {"local_path", FieldType::Text, std::nullopt, "source on this workstation"},
                          {"remote_path", FieldType::Text, std::nullopt, "destination on the host"},
                          timeout_field(300)}};
// Same fields as the upload model in another order. Validated bodies follow model order, so each
// route keeps its own.
const Model RSYNC_DOWNLOAD{"RsyncDownloadRequest",
                           {host_field(), user_field(), port_field(),
                            {"remote_path", FieldType::Text, std::nullopt, "source on the host"},
                            {"local_path", FieldType::Text, std::nullopt, "destination on this workstation"},
                            timeout_field(300)}};
const Model SLURM_SUBMIT{"SlurmSubmitRequest",
                         {host_field(), user_field(), port_field(),
                          {"remote_script", FieldType::Text, std::nullopt, "path of the batch script on the host"},
                          timeout_field(60)}};
// The status and cancel models differ only in name, so the description lists two schemas with
// identical fields.
Model job_model(std::string_view name) {
  return {name, {host_field(), user_field(), port_field(), {"jobid", FieldType::Text, std::nullopt, "Slurm job id"},
                 timeout_field(60)}};
}
const Model SLURM_STATUS = job_model("SlurmStatusRequest");
const Model SLURM_CANCEL = job_model("SlurmCancelRequest");
const Model TAIL_LOG{"TailLogRequest",
                     {host_field(), user_field(), port_field(),
                      {"remote_file", FieldType::Text, std::nullopt, "path of the file on the host"},
                      {"nlines", FieldType::Integer, Json(120), "lines to show, 1 to 500"},
                      timeout_field(60)}};

// /status has no model, so it reads no body and gets no requestBody or 422. Each operation string
// is its handler's name and becomes the operationId.
const std::array ROUTES = {
    Route{verb::get, "/status", nullptr, &status, "status", "Connector status"},
    Route{verb::post, "/check-host", &HOST_CHECK, &check_host, "check_host", "Whether a TCP port of a host accepts"},
    Route{verb::post, "/shell", &SHELL, &shell, "shell", "Run a command in a login shell"},
    Route{verb::post, "/ssh-run", &SSH_RUN, &ssh_run, "ssh_run", "Run a command on a host over SSH"},
    Route{verb::post, "/rsync-upload", &RSYNC_UPLOAD, &rsync_upload, "rsync_upload", "Copy to a host with rsync"},
    Route{verb::post, "/rsync-download", &RSYNC_DOWNLOAD, &rsync_download, "rsync_download",
          "Copy from a host with rsync"},
    Route{verb::post, "/slurm-submit", &SLURM_SUBMIT, &slurm_submit, "slurm_submit", "Submit a Slurm batch script"},
    Route{verb::post, "/slurm-status", &SLURM_STATUS, &slurm_status, "slurm_status", "State of a Slurm job"},
    Route{verb::post, "/slurm-cancel", &SLURM_CANCEL, &slurm_cancel, "slurm_cancel", "Cancel a Slurm job"},
    Route{verb::post, "/tail-log", &TAIL_LOG, &tail_log, "tail_log", "Last lines of a file on a host"},
};

// For example, json_content({}) gives {"application/json":{"schema":{}}}.
Json json_content(Json schema) { return {{"application/json", {{"schema", std::move(schema)}}}}; }

Json operation(const Route& route) {
  Json op = {{"summary", route.summary}, {"operationId", route.operation}};
  if (route.model != nullptr) {
    // The $ref uses the model's name, which is the key openapi_document stores its schema under,
    // so the reference resolves.
    op["requestBody"] = {
        {"content", json_content({{"$ref", "#/components/schemas/" + std::string(route.model->name)}})},
        {"required", true}};
  }
  // Handlers reply with free-form Json, so the 200 schema is left empty.
  Json responses = {{"200", {{"description", "Successful Response"}, {"content", json_content(Json::object())}}}};
  // Only a route with a model can fail validation, so only those list a 422.
  if (route.model != nullptr) {
    responses["422"] = {{"description", "Validation Error"},
                        {"content", json_content({{"$ref", "#/components/schemas/HTTPValidationError"}})}};
  }
  op["responses"] = std::move(responses);
  return op;
}

// Describes the body built by validation_error_body: a detail array of loc, msg and type entries.
Json error_schemas() {
  Json validation_error = {
      {"title", "ValidationError"},
      {"type", "object"},
      {"properties",
       {{"loc", {{"title", "Location"}, {"type", "array"}, {"items", {{"type", "string"}}}}},
        {"msg", {{"title", "Message"}, {"type", "string"}}},
        {"type", {{"title", "Error Type"}, {"type", "string"}}}}},
      {"required", {"loc", "msg", "type"}}};
  Json http_validation_error = {
      {"title", "HTTPValidationError"},
      {"type", "object"},
      {"properties",
       {{"detail", {{"title", "Detail"}, {"type", "array"}, {"items", {{"$ref", "#/components/schemas/ValidationError"}}}}}}}};
  return {{"HTTPValidationError", std::move(http_validation_error)}, {"ValidationError", std::move(validation_error)}};
}

}  // namespace

// A span over the static array, valid for the whole program.
std::span<const Route> routes() { return ROUTES; }

Json openapi_document() {
  Json paths = Json::object();
  Json schemas = Json::object();
  for (const Route& route : routes()) {
    std::string method(boost::beast::http::to_string(route.method));
    // Beast gives uppercase names such as POST, while OpenAPI keys operations in lowercase, so
    // POST becomes post.
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // operator[] creates the path item on first use. A second route on the same path adds its
    // method beside the first.
    paths[std::string(route.path)][method] = operation(route);
    if (route.model != nullptr) schemas[std::string(route.model->name)] = model_schema(*route.model);
  }
  const Json errors = error_schemas();
  // The error schemas land in the same components map as the models, after them.
  for (const auto& [name, schema] : errors.items()) schemas[name] = schema;
  return {{"openapi", "3.1.0"},
          {"info", {{"title", APP_TITLE}, {"version", APP_VERSION}}},
          {"paths", std::move(paths)},
          {"components", {{"schemas", std::move(schemas)}}}};
}

}  // namespace norvane::localapi
