#include "config/runtime_properties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/captured_log.h"
#include "base/logger.h"
#include "platform/file_io.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

namespace rp = runtimeprops;

const char kHeader[] =
    "# Brisvane runtime state file\n"
    "# Auto-generated on first startup \xE2\x80\x94 edit with caution\n"
    "\n";
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
const std::regex kUtcTime("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$");

std::atomic<int> gDurableSteps{0};
void countStep(int) { ++gDurableSteps; }

class RuntimePropertiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLogLevel(0);
        path_ = dir_.path() + "/work/.runtime.properties";
        setRuntimePropertiesPathForTesting(path_, countStep);
        clearRuntimePropertiesForTesting();
        gDurableSteps = 0;
    }
    void TearDown() override {
        setRuntimePropertiesPathForTesting("work/.runtime.properties");
        clearRuntimePropertiesForTesting();
        setLogLevel(2);
    }
    void writeState(const std::string& content) {
        std::filesystem::create_directories(dir_.path() + "/work");
        writeTextFile(path_, content);
    }
    std::string state() const { return readTextFile(path_); }

    TempDir dir_;
    std::string path_;
};

TEST_F(RuntimePropertiesTest, FirstStartCreatesTheFileByteForByteAndARestartKeepsIt) {
    ASSERT_TRUE(firstStartup());
    EXPECT_TRUE(std::regex_match(rp::appId, kUuidV4)) << rp::appId;
    EXPECT_TRUE(std::regex_match(rp::createdAt, kUtcTime)) << rp::createdAt;
    EXPECT_TRUE(std::regex_match(rp::appUpdatedAt, kUtcTime)) << rp::appUpdatedAt;
    EXPECT_FALSE(rp::brisvaneExport);
    EXPECT_EQ(rp::appVersion, "1.0.23");
    const std::string expected = std::string(kHeader) +
                                 "APP_ID           = " + rp::appId + "\n"
                                 "CREATED_AT       = " + rp::createdAt + "\n"
                                 "BRISVANE_EXPORT  = false\n"
                                 "APP_UPDATED_AT      = " + rp::appUpdatedAt + "\n"
                                 "APP_VERSION         = 1.0.23\n";
    EXPECT_EQ(state(), expected);

    // A restart of the same version keeps the identity and writes nothing.
    const std::string id = rp::appId;
    clearRuntimePropertiesForTesting();
    gDurableSteps = 0;
    ASSERT_TRUE(firstStartup());
    EXPECT_EQ(rp::appId, id);
    EXPECT_EQ(gDurableSteps, 0);
    EXPECT_EQ(state(), expected);
}

TEST_F(RuntimePropertiesTest, InstallationIdsAreVersion4AndDiffer) {
    const std::string a = makeInstallationId();
    const std::string b = makeInstallationId();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_TRUE(std::regex_match(a, kUuidV4)) << a;
    EXPECT_TRUE(std::regex_match(b, kUuidV4)) << b;
    EXPECT_NE(a, b);
}

TEST_F(RuntimePropertiesTest, ANewIdentityOnlyWhenTheFileHasNone) {
    enum class Outcome { kKept, kIdAdded, kNewFile };
    struct Case {
        const char* name;
        std::string content;
        Outcome outcome;
    };
    const std::string registered =
        "BRISVANE_ID = dev\nBRISVANE_API_KEY = key-1\nBRISVANE_TOKEN = tok-1\nBRISVANE_EXPORT = true\n";
    const std::vector<Case> cases = {
        {"id present", "APP_ID = keep-me\nBRISVANE_ID = dev\nAPP_VERSION = 1.0.23\n", Outcome::kKept},
        {"id with CR LF", "APP_ID = keep-me\r\nAPP_VERSION = 1.0.23\r\n", Outcome::kKept},
        {"empty id", "APP_ID =\n" + registered, Outcome::kIdAdded},
        {"no id key", registered, Outcome::kIdAdded},
        {"typo in the id key", "APP_IDD = keep-me\nCREATED_AT = 2026-01-01\n" + registered, Outcome::kIdAdded},
        {"id only in a comment", "# APP_ID = keep-me\n", Outcome::kNewFile},
        {"empty file", "", Outcome::kNewFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRuntimePropertiesForTesting();
        writeState(c.content);
        ASSERT_TRUE(firstStartup());
        switch (c.outcome) {
            case Outcome::kKept:
                EXPECT_EQ(rp::appId, "keep-me");
                EXPECT_EQ(state(), c.content);
                break;
            case Outcome::kIdAdded: {
                // The identity, keys and export flag of the registration survive.
                EXPECT_TRUE(std::regex_match(rp::appId, kUuidV4));
                EXPECT_EQ(rp::brisvaneIdRegistration, "dev");
                EXPECT_EQ(rp::apiKey, "key-1");
                EXPECT_EQ(rp::token, "tok-1");
                EXPECT_TRUE(rp::brisvaneExport);
                EXPECT_FALSE(rp::createdAt.empty());
                const std::string now = state();
                for (const std::string& line : {std::string("BRISVANE_API_KEY = key-1"), std::string("BRISVANE_TOKEN = tok-1")})
                    EXPECT_NE(now.find(line), std::string::npos) << line;
                if (c.content.find("APP_IDD") != std::string::npos) {
                    EXPECT_NE(now.find("APP_IDD = keep-me"), std::string::npos);
                    EXPECT_EQ(rp::createdAt, "2026-01-01");
                }
                // A restart keeps the added identity.
                const std::string id = rp::appId;
                ASSERT_TRUE(firstStartup());
                EXPECT_EQ(rp::appId, id);
                break;
            }
            case Outcome::kNewFile:
                EXPECT_TRUE(std::regex_match(rp::appId, kUuidV4));
                EXPECT_EQ(state().rfind(kHeader, 0), 0u);
                EXPECT_EQ(rp::brisvaneIdRegistration, "");
                break;
        }
    }
}

TEST_F(RuntimePropertiesTest, AnExistingFileThatCannotBeReadIsNeverReplaced) {
    // A directory in the file's place cannot be read as a file.
    std::filesystem::create_directories(path_);
    EXPECT_FALSE(firstStartup());
    EXPECT_TRUE(std::filesystem::is_directory(path_));
    EXPECT_EQ(rp::appId, "");
    EXPECT_THROW(updateRuntimeProperties({{"BRISVANE_EXPORT", "true"}}), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(path_));
    std::filesystem::remove(path_);

    // Bytes no text file holds: damaged, but it may still carry the identity.
    const std::string damaged = std::string("APP_ID = \0\0\0\0", 13) + "\nBRISVANE_ID = dev\n";
    writeState(damaged);
    EXPECT_FALSE(firstStartup());
    EXPECT_EQ(state(), damaged);
    EXPECT_EQ(gDurableSteps, 0);
    EXPECT_EQ(rp::brisvaneIdRelay, "dev") << "the readable keys still load";
    // A zeroed file (no line at all) is kept too.
    const std::string zeroed(64, '\0');
    writeState(zeroed);
    EXPECT_FALSE(firstStartup());
    EXPECT_EQ(state(), zeroed);
}

TEST_F(RuntimePropertiesTest, AnOlderVersionIsStampedInPlace) {
    writeState("APP_ID = id-1\n# keep this\nAPP_VERSION = 1.0.22\n");
    ASSERT_TRUE(firstStartup());
    EXPECT_EQ(rp::appVersion, "1.0.23");
    EXPECT_EQ(state(), "APP_ID = id-1\n# keep this\nAPP_VERSION         = 1.0.23\nAPP_UPDATED_AT      = " +
                           rp::appUpdatedAt + "\n");
}

// A version stamp that cannot be written (a full disk) is reported and
// start-up goes on with the file's values; a file without an identity that
// cannot take the added one is left as it was. The files may not grow past
// their size: the long comment keeps the log lines below that limit.
TEST_F(RuntimePropertiesTest, AFullDiskIsReportedAndTheFileKept) {
    const std::string comment = "# " + std::string(2000, 'x') + "\n";
    const struct {
        const char* name;
        std::string content;
        std::string logged;
        std::string appId;  // loaded afterwards
    } cases[] = {
        {"version stamp", comment + "APP_ID = id-1\nAPP_VERSION = 1.0.22\n",
         "[firstStartup] failed to stamp the program version: Cannot write runtime properties: ", "id-1"},
        {"added identity", comment + "BRISVANE_ID = dev\nBRISVANE_TOKEN = tok\n",
         "[firstStartup] failed to write properties file: Cannot write runtime properties: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRuntimePropertiesForTesting();
        writeState(c.content);
        FILE* log = std::tmpfile();
        ASSERT_NE(log, nullptr);
        setLogEnabled(true);
        setLogFile(log);
        setLogLevel(9);
        bool started;
        {
            FileSizeLimit full(c.content.size() + 10);
            started = firstStartup();
        }
        setLogLevel(0);
        std::fflush(log);
        std::string logged(4096, '\0');
        std::rewind(log);
        logged.resize(std::fread(logged.data(), 1, logged.size(), log));
        CapturedLog restore;  // the shared capture file takes the log back
        setLogLevel(0);
        std::fclose(log);
        EXPECT_FALSE(started);
        EXPECT_NE(logged.find(c.logged + path_), std::string::npos) << logged;
        EXPECT_EQ(state(), c.content);
        EXPECT_EQ(rp::appId, c.appId);
        // With room again the next start completes.
        ASSERT_TRUE(firstStartup());
        EXPECT_EQ(rp::appVersion, "1.0.23");
        EXPECT_FALSE(rp::appId.empty());
    }
}

TEST_F(RuntimePropertiesTest, UpdatesRewriteMatchingLinesAndAppendTheRest) {
    struct Case {
        const char* name;
        std::string before;
        std::map<std::string, std::string> values;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"replace in place, comments and blanks stay",
         "# top\n\nAPP_ID = a # old comment\nRTS_HOST = r\n",
         {{"APP_ID", "b"}},
         "# top\n\nAPP_ID              = b\nRTS_HOST = r\n"},
        {"every duplicate line is rewritten",
         "BRISVANE_ID = one\nX = 1\nBRISVANE_ID = two\n",
         {{"BRISVANE_ID", "three"}},
         "BRISVANE_ID         = three\nX = 1\nBRISVANE_ID         = three\n"},
        {"missing last line end is added before an appended key",
         "APP_ID = a",
         {{"RTS_HOST", "relay.example"}},
         "APP_ID = a\nRTS_HOST            = relay.example\n"},
        {"keys are handled in ascending order; long keys get one blank",
         "",
         {{"Z_LONG_KEY_OF_TWENTY_ONE", "v"}, {"APP_VERSION", "1.0.23"}, {"EXPIRES_DAYS", ""}},
         "APP_VERSION         = 1.0.23\nEXPIRES_DAYS        = \nZ_LONG_KEY_OF_TWENTY_ONE = v\n"},
        {"a replaced file always ends in a line end",
         "APP_ID = a\nRTS_HOST = r",
         {{"APP_ID", "b"}},
         "APP_ID              = b\nRTS_HOST = r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeState(c.before);
        gDurableSteps = 0;
        updateRuntimeProperties(c.values);
        EXPECT_EQ(state(), c.after);
        EXPECT_EQ(gDurableSteps, 4);  // temp written, synced, renamed, folder synced
    }
}

TEST_F(RuntimePropertiesTest, UpdatesRefuseKeysAndValuesThatWouldBreakTheFile) {
    writeState("APP_ID = a\n");
    const std::vector<std::map<std::string, std::string>> refused = {
        {{"lower", "v"}},
        {{"A-B", "v"}},
        {{"", "v"}},
        {{"A B", "v"}},
        {{std::string(kMaxRuntimePropertyKeyLength + 1, 'K'), "v"}},
        {{"GOOD", "ok"}, {"BAD", "line\nINJECTED = 1"}},
        {{"BAD", "carriage\rreturn"}},
        {{"BAD", std::string("nul") + '\0' + "inside"}},
        {{"BAD", "escape\x1b[2J"}},
        {{"BAD", "tab\tinside"}},
        {{"BAD", "del\x7f"}},
        {{"BRISVANE_TOKEN", "tok#secret"}},
        {{"BAD", " leading"}},
        {{"BAD", "trailing "}},
        {{"BAD", std::string(kMaxRuntimePropertyValueLength + 1, 'v')}},
    };
    for (const auto& values : refused) {
        EXPECT_THROW(updateRuntimeProperties(values), std::invalid_argument) << values.rbegin()->second;
    }
    EXPECT_EQ(state(), "APP_ID = a\n");
    EXPECT_EQ(runtimePropertyValueProblem("tok#secret"), "must not hold \"#\", which starts a comment in the file");
    EXPECT_EQ(runtimePropertyValueProblem(std::string("a\0b", 3)), "must not hold control characters");
    EXPECT_TRUE(isValidRuntimePropertyKey("APP_ID_2"));
    EXPECT_TRUE(isValidRuntimePropertyKey(std::string(kMaxRuntimePropertyKeyLength, 'K')));
}

// Whatever a writer accepts, the reader gives back byte for byte.
TEST_F(RuntimePropertiesTest, EveryAcceptedValueReadsBackWhole) {
    const std::vector<std::string> accepted = {
        "",
        "with = and == inside",
        "inner  blanks",
        "https://relay.example:443/a?b=c&d=e",
        "\xED\x95\x9C\xEA\xB8\x80 UTF-8",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
        std::string(kMaxRuntimePropertyValueLength, 'v'),
    };
    writeState("APP_ID = a\n");
    std::map<std::string, std::string> values;
    for (size_t i = 0; i < accepted.size(); ++i) values["K" + std::to_string(i)] = accepted[i];
    updateRuntimeProperties(values);
    const auto read = parsePropertiesText(state());
    for (const auto& [key, value] : values) EXPECT_EQ(read.at(key), value) << key;
}

// A damaged line (a NUL or another control byte, as an older server or an
// editor may have left) is skipped at start-up with a log line; every other
// key loads, the credentials and the export flag above all, and the file is
// kept as it is for the user to repair.
TEST_F(RuntimePropertiesTest, ADamagedLineIsSkippedAndTheOtherKeysLoad) {
    const std::string damaged = std::string("APP_ID = id-1\nBRISVANE_TOKEN = tok\nNOTE = a") + '\0' + "b\n" +
                                "BRISVANE_ID = dev\nBEL = \x07\nBRISVANE_EXPORT = true\nRTS_HOST = relay\n"
                                "APP_VERSION = 1.0.23\n";
    writeState(damaged);
    CapturedLog log;
    ASSERT_TRUE(firstStartup());
    EXPECT_TRUE(log.contains("line 3 holds control characters and is skipped")) << log.text();
    EXPECT_TRUE(log.contains("line 5 holds control characters and is skipped")) << log.text();
    setLogLevel(0);
    EXPECT_EQ(rp::appId, "id-1");
    EXPECT_EQ(rp::token, "tok");
    EXPECT_EQ(rp::brisvaneIdRelay, "dev");
    EXPECT_TRUE(rp::brisvaneExport);
    EXPECT_EQ(rp::rtsHost, "relay");
    EXPECT_EQ(state(), damaged);
    EXPECT_EQ(parsePropertiesText(damaged).count("NOTE"), 0u);

    // An update keeps the damaged lines as they stand.
    updateRuntimeProperties({{"BRISVANE_EXPORT", "false"}});
    EXPECT_NE(state().find(std::string("NOTE = a") + '\0' + "b\n"), std::string::npos);
}

// One pass and one write, whatever the number of keys, with the result of
// the key-by-key rule: matching lines rewritten, the rest appended in key
// order.
TEST_F(RuntimePropertiesTest, ManyKeysAreWrittenInOnePass) {
    writeState("# state\nK00005 = old\nAPP_ID = a\nK00005 = twice");
    std::map<std::string, std::string> values;
    constexpr int kKeys = 20000;
    for (int i = 0; i < kKeys; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "K%05d", i);
        values[key] = std::to_string(i);
    }
    gDurableSteps = 0;
    updateRuntimeProperties(values);
    EXPECT_EQ(gDurableSteps, 4);
    std::string expected = "# state\nK00005              = 5\nAPP_ID = a\nK00005              = 5\n";
    for (const auto& [key, value] : values) {
        if (key != "K00005") expected += key + std::string(20 - key.size(), ' ') + "= " + value + "\n";
    }
    EXPECT_EQ(state(), expected);
}

// The file may not grow past its bound; a file already past it (edited by
// hand) can still have its keys rewritten.
TEST_F(RuntimePropertiesTest, TheFileIsBounded) {
    writeState("APP_ID = a\n");
    std::map<std::string, std::string> values;
    const std::string value(kMaxRuntimePropertyValueLength, 'v');
    for (size_t i = 0; i * value.size() <= kMaxRuntimePropertiesFileSize; ++i) values["K" + std::to_string(i)] = value;
    try {
        updateRuntimeProperties(values);
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_EQ(std::string(e.what()), "the runtime state file may hold at most 1048576 bytes");
    }
    EXPECT_EQ(state(), "APP_ID = a\n");

    const std::string large = "APP_ID = a\n# " + std::string(kMaxRuntimePropertiesFileSize, 'x') + "\nTOKEN               = old\n";
    writeState(large);
    updateRuntimeProperties({{"TOKEN", "new"}});
    EXPECT_EQ(parsePropertiesText(state()).at("TOKEN"), "new");
    EXPECT_THROW(updateRuntimeProperties({{"MORE", "x"}}), std::length_error);
}

// The management API's PATCH sets only the globals that take effect at once;
// every other key waits for the next load.
TEST_F(RuntimePropertiesTest, APatchAppliesOnlyTheLiveKeys) {
    writeState("APP_ID = a\nBRISVANE_ID = dev-1\nRTS_HOST = relay.old\nAPP_VERSION = 1.0.23\nEXPIRES_DAYS = 30\n"
               "BRISVANE_TOKEN = tok-1\n");
    loadRuntimeProperties();
    patchRuntimeProperties({{"BRISVANE_ID", "dev-2"},
                            {"APP_VERSION", "0.0.1"},
                            {"EXPIRES_DAYS", "5"},
                            {"APP_ID", "other"},
                            {"RTS_HOST", ""},
                            {"API_BASE", "https://api.example"},
                            {"BRISVANE_API_KEY", "key-2"},
                            {"BRISVANE_TOKEN", "tok-2"},
                            {"BRISVANE_EXPORT", "1"}});
    EXPECT_EQ(rp::brisvaneIdRegistration, "dev-2");
    EXPECT_EQ(rp::brisvaneIdRelay, "dev-1") << "the start copy follows at the next load";
    EXPECT_EQ(rp::appVersion, "1.0.23");
    EXPECT_EQ(rp::expiresDays, 30);
    EXPECT_EQ(rp::appId, "a");
    EXPECT_EQ(rp::rtsHost, "") << "an empty relay host empties it";
    EXPECT_EQ(rp::apiBase, "https://api.example");
    EXPECT_EQ(rp::apiKey, "key-2");
    EXPECT_EQ(rp::token, "tok-2");
    EXPECT_TRUE(rp::brisvaneExport);
    const auto stored = parsePropertiesText(state());
    EXPECT_EQ(stored.at("APP_VERSION"), "0.0.1");
    EXPECT_EQ(stored.at("BRISVANE_ID"), "dev-2");

    // A refused PATCH changes no global.
    EXPECT_THROW(patchRuntimeProperties({{"BRISVANE_TOKEN", "tok-3"}, {"X", "a#b"}}), std::invalid_argument);
    EXPECT_EQ(rp::token, "tok-2");
}

TEST_F(RuntimePropertiesTest, WriteFailuresThrowTheDesignedMessageAndKeepTheOldFile) {
    // No "work" folder: the temporary file cannot be made.
    try {
        updateRuntimeProperties({{"APP_ID", "x"}});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write runtime properties: " + path_);
    }
    EXPECT_THROW(createRuntimeProperties("id", "t"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(path_));

    rp::brisvaneExport = false;
    EXPECT_FALSE(setExportFlag(true));
    EXPECT_FALSE(rp::brisvaneExport);
}

TEST_F(RuntimePropertiesTest, LoadFollowsTheValueRules) {
    struct Case {
        std::string exported;
        bool expected;
    };
    for (const Case& c : std::vector<Case>{{"true", true}, {"1", true}, {"TRUE", false}, {"yes", false}, {"", false}}) {
        writeState("APP_ID = a\nBRISVANE_EXPORT = " + c.exported + "\n");
        loadRuntimeProperties();
        EXPECT_EQ(rp::brisvaneExport, c.expected) << c.exported;
    }

    // RTS_HOST keeps its value when the file has none; EXPIRES_DAYS takes the
    // leading integer.
    rp::rtsHost = "kept.example";
    writeState("APP_ID = a\nEXPIRES_DAYS = 30days\nBRISVANE_ID = dev-1\nAPP_VERSION = 8\n");
    loadRuntimeProperties();
    EXPECT_EQ(rp::rtsHost, "kept.example");
    EXPECT_EQ(rp::expiresDays, 30);
    EXPECT_EQ(rp::brisvaneIdRelay, "dev-1");

    // An EXPIRES_DAYS that does not convert is skipped with a log line; the
    // keys after it, the export flag included, still load.
    for (const char* bad : {"soon", "abc", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        writeState(std::string("APP_ID = b\nEXPIRES_DAYS = ") + bad +
                   "\nBRISVANE_ID = dev-2\nBRISVANE_EXPORT = true\nAPP_VERSION = 9\n");
        CapturedLog log;
        loadRuntimeProperties();
        EXPECT_TRUE(log.contains(std::string("EXPIRES_DAYS is not a number, skipped: ") + bad)) << log.text();
        setLogLevel(0);
        EXPECT_EQ(rp::appId, "b");
        EXPECT_EQ(rp::expiresDays, 0);
        EXPECT_EQ(rp::brisvaneIdRegistration, "dev-2");
        EXPECT_EQ(rp::brisvaneIdRelay, "dev-2");
        EXPECT_TRUE(rp::brisvaneExport);
        EXPECT_EQ(rp::appVersion, "9");
    }

    // A missing file changes nothing.
    std::filesystem::remove(path_);
    loadRuntimeProperties();
    EXPECT_EQ(rp::appId, "b");
}

TEST_F(RuntimePropertiesTest, ParsingFollowsTheConfigurationSyntax) {
    const auto values = parsePropertiesText(
        "# comment\n"
        "KEY = value # trailing comment\n"
        "URL = a=b=c\n"
        "no equals sign\n"
        " = empty key\n"
        "EMPTY =\n"
        "CRLF = x\r\n"
        "DUP = first\n"
        "DUP = second\n"
        "\tTABS\t=\tv\t\n");
    const std::map<std::string, std::string> expected = {
        {"KEY", "value"}, {"URL", "a=b=c"}, {"EMPTY", ""}, {"CRLF", "x"}, {"DUP", "second"}, {"TABS", "v"}};
    EXPECT_EQ(values, expected);
}

TEST_F(RuntimePropertiesTest, ResetKeepsOnlyTheIdentity) {
    writeState("APP_ID = id-7\nBRISVANE_ID = dev\nBRISVANE_TOKEN = tok\nBRISVANE_EXPORT = true\nRTS_HOST = relay\n"
               "APP_VERSION = 1.0.23\n");
    loadRuntimeProperties();
    ASSERT_TRUE(resetRuntimeProperties());
    EXPECT_EQ(rp::appId, "id-7");
    EXPECT_EQ(rp::token, "");
    EXPECT_EQ(rp::brisvaneIdRegistration, "");
    EXPECT_FALSE(rp::brisvaneExport);
    EXPECT_EQ(rp::appVersion, "");
    EXPECT_EQ(rp::rtsHost, "relay");  // only a non-empty value replaces it
    EXPECT_EQ(state(), std::string(kHeader) + "APP_ID           = id-7\nCREATED_AT       = " + rp::createdAt +
                           "\nBRISVANE_EXPORT  = false\n");

    // Without an id in memory it is taken from the file.
    clearRuntimePropertiesForTesting();
    writeState("APP_ID = from-file\nBRISVANE_ID = dev\n");
    ASSERT_TRUE(resetRuntimeProperties());
    EXPECT_EQ(rp::appId, "from-file");

    // Without any id there is nothing to keep and nothing is written.
    clearRuntimePropertiesForTesting();
    writeState("BRISVANE_ID = dev\n");
    gDurableSteps = 0;
    EXPECT_TRUE(resetRuntimeProperties());
    EXPECT_EQ(gDurableSteps, 0);
    EXPECT_EQ(state(), "BRISVANE_ID = dev\n");
}

TEST_F(RuntimePropertiesTest, ExportFlagIsStoredThenSet) {
    ASSERT_TRUE(firstStartup());
    ASSERT_TRUE(setExportFlag(true));
    EXPECT_TRUE(rp::brisvaneExport);
    EXPECT_NE(state().find("\nBRISVANE_EXPORT     = true\n"), std::string::npos);
    EXPECT_EQ(state().find("BRISVANE_EXPORT  = false"), std::string::npos);
    ASSERT_TRUE(setExportFlag(false));
    EXPECT_FALSE(rp::brisvaneExport);
    clearRuntimePropertiesForTesting();
    loadRuntimeProperties();
    EXPECT_FALSE(rp::brisvaneExport);
}

TEST_F(RuntimePropertiesTest, ConcurrentWritersLoseNoUpdate) {
    ASSERT_TRUE(firstStartup());
    constexpr int kThreads = 6;
    constexpr int kRounds = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int r = 0; r < kRounds; ++r) {
                updateRuntimeProperties({{"KEY_" + std::to_string(t), std::to_string(r)}});
                setExportFlag(r % 2 == 0);
                loadRuntimeProperties();
                const RuntimePropertiesSnapshot s = runtimePropertiesSnapshot();
                EXPECT_FALSE(s.appId.empty());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto values = parsePropertiesText(state());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(values.at("KEY_" + std::to_string(t)), std::to_string(kRounds - 1));
    }
    EXPECT_EQ(values.at("APP_ID"), runtimePropertiesSnapshot().appId);
}

}  // namespace
