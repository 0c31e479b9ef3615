#include "tools/launchd-sim/knobs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/launchd-sim/faults.h"

namespace launchd_sim {
namespace {

// The quarantine and Background Task Management behaviours follow the
// profile unless their knob says otherwise, wherever it stands in the file.
TEST(ParseKnobs, QuarantineAndBackgroundItemKnobsDefaultByProfile) {
  struct Case {
    const char* text;
    bool programs;
    bool plists;
    bool notify;
  };
  for (const Case& c : {Case{"profile=P1\n", false, false, false},
                        Case{"profile=P2\n", true, false, false},
                        Case{"profile=P3\n", true, false, false},
                        Case{"profile=P4\n", true, false, true}, Case{"", true, false, true},
                        Case{"profile=P6\n", true, true, true},
                        Case{"quarantined_programs=off\nrefuse_quarantined_plists=on\n"
                             "btm_notify=off\nprofile=P5\n",
                             false, true, false}}) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto knobs = parseKnobs(c.text, &error);
    ASSERT_TRUE(knobs) << error;
    EXPECT_EQ(refusesQuarantinedPrograms(*knobs), c.programs);
    EXPECT_EQ(refusesQuarantinedPlists(*knobs), c.plists);
    EXPECT_EQ(notifiesBackgroundItems(*knobs), c.notify);
  }
}

TEST(ParseKnobs, ReadsEveryKnobTheTestsUse) {
  std::string error;
  const auto knobs = parseKnobs(
      "# a comment\n"
      "profile=P2\n"
      "\n"
      "exit_override.unload=1\n"
      "list_mode.user/1=stderr-error:Could not find domain: x:112\n"
      "job_state.com.x=signal:15\n"
      "seed_jobs.system=20\n"
      "seed_job.system=com.x.old;pid=77;status=0;path=/L/old.plist\n"
      "seed_near_miss.system=com.x.helper\n"
      "preset_disabled.system=com.x:true\n"
      "unload_checks_perms=off\n"
      "p5_specific_errors=on\n"
      "nonroot_domain=none\n"
      "extra_stderr=Warning: noise\n"
      "start_lag=2\n"
      "unload_lag=3\n"
      "kill_rewritten_programs=off\n"
      "hang=forever\n",
      &error);
  ASSERT_TRUE(knobs) << error;
  EXPECT_EQ(knobs->profile, Profile::kXpc);
  EXPECT_EQ(knobs->exitOverride.at("unload"), 1);
  const ListMode& mode = knobs->listMode.at("user/1");
  EXPECT_EQ(mode.kind, ListMode::Kind::kStderrError);
  EXPECT_EQ(mode.errorText, "Could not find domain: x");
  EXPECT_EQ(mode.exitStatus, 112);
  EXPECT_EQ(knobs->jobState.at("com.x").kind, JobState::Kind::kSignalled);
  EXPECT_EQ(knobs->jobState.at("com.x").value, 15);
  EXPECT_EQ(knobs->seedBackgroundJobs.at("system"), 20);
  const auto& seeds = knobs->seedJobs.at("system");
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0].label, "com.x.old");
  EXPECT_EQ(seeds[0].pid, 77);
  EXPECT_EQ(seeds[0].plistPath, "/L/old.plist");
  EXPECT_EQ(seeds[1].label, "com.x.helper");
  EXPECT_EQ(seeds[1].pid, std::nullopt);
  EXPECT_TRUE(knobs->presetDisabled.at("system").at("com.x"));
  EXPECT_FALSE(knobs->unloadChecksPermissions);
  EXPECT_TRUE(knobs->p5SpecificErrors);
  EXPECT_FALSE(knobs->nonrootHasDomain);
  EXPECT_EQ(knobs->extraStderr, "Warning: noise");
  EXPECT_EQ(knobs->startLagLists, 2);
  EXPECT_EQ(knobs->unloadLagLists, 3);
  EXPECT_FALSE(knobs->killRewrittenPrograms);
  EXPECT_TRUE(parseKnobs("", &error)->killRewrittenPrograms) << "on unless turned off";
  EXPECT_LT(knobs->hangSeconds, 0);
}

TEST(ParseKnobs, RefusesWhatItDoesNotUnderstand) {
  for (const char* line :
       {"profle=P2", "profile=P9", "exit_override.list=x", "exit_override.bootstrap=1",
        "list_mode.gui/501=empty", "list_mode.system=sideways", "seed_jobs.user/0=3",
        "seed_job.system=;pid=1", "seed_job.system=a;colour=red", "job_state.a=signal:0",
        "unload_lag=-1", "unload_checks_perms=maybe", "kill_rewritten_programs=2",
        "no equals sign"}) {
    std::string error;
    EXPECT_FALSE(parseKnobs(line, &error)) << line;
    EXPECT_NE(error.find(line), std::string::npos) << line;
  }
}

TEST(TakeFault, ServesTheFirstMatchingLineAndCountsDown) {
  std::string faults =
      "system load ownership,2\n"
      "user/1 unload exit:1\n"
      "system unload not-loaded\n";
  EXPECT_EQ(takeFault(faults, "system", "unload"), "not-loaded");
  EXPECT_EQ(takeFault(faults, "system", "unload"), std::nullopt);
  EXPECT_EQ(takeFault(faults, "system", "load"), "ownership");
  EXPECT_EQ(takeFault(faults, "system", "load"), "ownership");
  EXPECT_EQ(takeFault(faults, "system", "load"), std::nullopt);
  EXPECT_EQ(faults, "user/1 unload exit:1\n");
  // Another domain's line is never served.
  EXPECT_EQ(takeFault(faults, "user/2", "unload"), std::nullopt);
  EXPECT_EQ(takeFault(faults, "user/1", "unload"), "exit:1");
  EXPECT_EQ(faults, "");
}

// Each subcommand takes its own actions and no other's.
TEST(ParseForcedAnswer, EachSubcommandTakesItsOwnActions) {
  using Kind = ForcedAnswer::Kind;
  struct Case {
    const char* subcommand;
    const char* action;
    std::optional<Kind> kind;
  };
  for (const Case& c : std::vector<Case>{
           {"load", "ownership", Kind::kFailure},
           {"unload", "exit:1", Kind::kExit},
           {"unload", "pause:before-unload", Kind::kPause},
           {"kickstart", "exit:113", Kind::kExit},
           {"kickstart", "pause:k_1", Kind::kPause},
           {"kickstart", "stderr-error:Could not kickstart: 5:0", Kind::kStderr},
           {"list", "slow:2", Kind::kListMode},
           {"list", "pause:first-look", Kind::kPause},
           {"list", "rewrite:/a|/b", Kind::kRewrite},
           {"process", "exit:com.x:-15", Kind::kProcessExit},
           {"kickstart", "ownership", std::nullopt},
           {"load", "stderr-error:x:0", std::nullopt},
           {"list", "exit:1", std::nullopt},
           {"load", "exit:256", std::nullopt},
           {"load", "pause:../../etc/x", std::nullopt},
           {"load", "pause:", std::nullopt},
           {"process", "exit:com.x", std::nullopt},
           {"process", "exit::3", std::nullopt},
           {"bootstrap", "exit:1", std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.subcommand) + " " + c.action);
    const auto answer = parseForcedAnswer(c.subcommand, c.action);
    ASSERT_EQ(answer.has_value(), c.kind.has_value());
    if (answer) {
      EXPECT_EQ(answer->kind, *c.kind);
    }
  }
  const auto exit = parseForcedAnswer("process", "exit:com.x:y:-15");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->text, "com.x:y");
  EXPECT_EQ(exit->exitStatus, -15);
}

}  // namespace
}  // namespace launchd_sim
