// Jobs: start, publication into the registry and as "job.progress", the job document and endpoint.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobs/job.hpp"
#include "morvel_core/ids.hpp"
#include "support/app_fixture.hpp"

namespace {

using morvel::jobs::Job;
using Json = nlohmann::json;

std::vector<std::string> drain(morvel::async::Broadcast<morvel::events::Event>::Receiver& rx) {
  std::vector<std::string> out;
  while (auto got = rx.try_receive()) {
    if (auto* e = std::get_if<morvel::events::Event>(&*got)) out.push_back(e->json());
  }
  return out;
}

TEST(Job, EmptyJobIsDoneAtOnceWithOnePublication) {
  morvel_test::StateFixture f;
  auto rx = f.state.events->subscribe();
  const Job job = Job::start(f.state, "retag", 0);
  EXPECT_EQ(job.status, "done");
  EXPECT_TRUE(morvel_core::ids::is_id(job.id));
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"type":"job.progress","data":{"id":")" + job.id +
                           R"(","kind":"retag","status":"done","done":0,"total":0,"failed":0,"message":null}})");
}

TEST(Job, FailuresAreCountedAndReportedAtTheEnd) {
  morvel_test::AppFixture app;
  auto rx = app.state.events->subscribe();
  Job job = Job::start(app.state, "retag", 3);
  const auto running = Json::parse(app.get("/api/jobs/" + job.id).body);
  EXPECT_EQ(running["status"], "running");
  EXPECT_TRUE(running["message"].is_null());
  for (const bool failed : {false, true, false}) {
    job.count(failed);
    job.publish(app.state);
  }
  job.finish();
  job.publish(app.state);
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 5u);
  const auto last = Json::parse(events.back())["data"];
  EXPECT_EQ(last, Json::parse(app.get("/api/jobs/" + job.id).body));
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["done"], 3);
  EXPECT_EQ(last["failed"], 1);
  EXPECT_EQ(last["message"], "1 files couldn't be written");

  const auto missing = app.get("/api/jobs/00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":{"code":"job_not_found","message":"No job with that id."}})");
}

}  // namespace
