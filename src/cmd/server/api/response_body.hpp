// The record of every event-shaped answer (ping, verify-api-token, register-event-schema): fixed
// fields from the endpoint's template, the id drawn from the shared counter and the time of the
// answer. Each endpoint supplies its own data record.
#pragma once

#include <string>

#include "base/json.hpp"
#include "cmd/server/api/counter.hpp"
#include "cmd/server/openapi/model.hpp"

namespace korvala::cmd::server::api {

template <class Data>
struct ResponseBody {
  std::string SpecVersion;
  std::string Type;
  std::string Source;
  std::string ID;
  std::string Time;
  std::string Subject;
  std::string DataContentType;
  Data Data_;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Member("specversion", SpecVersion)
        .Member("type", Type)
        .Member("source", Source)
        .Member("id", ID)
        .Member("time", Time)
        .Member("subject", Subject)
        .Member("datacontenttype", DataContentType)
        .Key("data");
    json::WriteValue(w, Data_);
    w.EndObject();
  }
};

// The constant part of an endpoint's answer; id and time stay empty.
template <class Data>
ResponseBody<Data> NewResponseBodyTemplate(std::string type, std::string subject, Data data = {}) {
  return {"1.0", std::move(type), kEventSource, "", "", std::move(subject), "application/json", std::move(data)};
}

// A copy of the template with the next id and then the current time: the id is drawn first, so
// the order of ids need not follow the order of the times.
template <class Data>
ResponseBody<Data> StampResponseBody(const ResponseBody<Data>& tmpl, ResponseEventIDCounter& counter, Data data) {
  ResponseBody<Data> body = tmpl;
  body.Data_ = std::move(data);
  body.ID = counter.Next();
  body.Time = NowUTCRFC3339();
  return body;
}

template <class Data>
ResponseBody<Data> StampResponseBody(const ResponseBody<Data>& tmpl, ResponseEventIDCounter& counter) {
  return StampResponseBody(tmpl, counter, tmpl.Data_);
}

// The OpenAPI schema of such an answer: the endpoint's constants, its data schema and description.
openapi::JSONSchemaObject ResponseBodySchema(const std::string& type, const std::string& subject,
                                             openapi::Schema data, std::string description);

}  // namespace korvala::cmd::server::api
