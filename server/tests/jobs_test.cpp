// Jobs: start, publication into the registry and as "job.progress", the job document and endpoint.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobs/job.hpp"
#include "jobs/registry.hpp"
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

// A running job stays however long it runs; a finished one stays readable for the registry's time
// from its first finished copy (a later copy doesn't extend it), then leaves.
TEST(Job, FinishedJobsLeaveTheRegistryAfterTheirTime) {
  using morvel::jobs::Registry;
  using namespace std::chrono_literals;
  Registry registry(1h);
  const auto t0 = Registry::Clock::time_point() + 100h;
  Job running;
  running.id = "running";
  running.status = "running";
  Job finished = running;
  finished.id = "finished";
  finished.status = "done";
  registry.put(running, t0);
  registry.put(finished, t0);
  registry.put(finished, t0 + 30min);
  EXPECT_TRUE(registry.find("finished", t0 + 59min));
  EXPECT_FALSE(registry.find("finished", t0 + 60min));
  EXPECT_EQ(registry.prune(t0 + 60min), 1u);
  EXPECT_TRUE(registry.find("running", t0 + 5h));

  running.status = "failed";
  registry.put(running, t0 + 5h);
  EXPECT_TRUE(registry.find("running", t0 + 5h + 59min));
  // A new publication lets the finished jobs whose time is up go.
  finished.id = "next";
  registry.put(finished, t0 + 6h);
  EXPECT_EQ(registry.size(), 1u);

  // Through the endpoint: with no time to stay, a finished job is gone at once, a running one isn't.
  morvel_test::AppFixture app;
  app.state.jobs->with([](Registry& r) { r = Registry(0s); });
  const Job done = Job::start(app.state, "retag", 0);
  const Job busy = Job::start(app.state, "retag", 2);
  EXPECT_EQ(app.get("/api/jobs/" + done.id).status, 404u);
  EXPECT_EQ(app.get("/api/jobs/" + busy.id).status, 200u);
}

}  // namespace
