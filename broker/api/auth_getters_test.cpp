// The getters of the stored answers: every field holds a value of its own, so a getter that
// reads a neighbour's field, or mishandles the length, shows here.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "broker/api/broker_session_test_util.h"

namespace vorna::broker::session_test {
namespace {

using TextGetter = std::function<int32_t(vorna_broker_handle_t, char*, uint32_t*)>;
// The getters of one variable of a list: its name and its value, each with its length.
using VariableGetter = int32_t (*)(vorna_broker_handle_t, uint32_t, char*, uint32_t*, char*,
                                   uint32_t*);

// Every text the getters read, each distinct and of a distinct length.
void fillResults(SessionResults& results) {
    cAUTH_RESULT& auth = results.auth;
    auth.dialogPrompt = "prompt";
    auth.dialogErrorText = "dialog-error";
    auth.disclaimerText = "disclaimer-text";
    auth.oauthUrl = "https://idp.example/authorize";
    auth.oauthClientId = "client-id-0001";
    auth.domains = {"CORP", "LAB-DOMAIN"};
    auth.toClientVariables = {{0, {"t2c-name-0", "t2c-value-0"}}, {1, {"t2c-n1", "t2c-v1"}}};
    cAUTH_DIALOG_FIELD first;
    first.id = "field-0";
    first.label = "Label zero";
    first.value = SecureString("value-0");
    first.readOnly = 1;
    first.hidden = true;
    first.loggable = false;
    first.textType = 4;
    cAUTH_DIALOG_FIELD second;
    second.id = "f1";
    second.label = "L1";
    second.value = SecureString("v1-longer");
    second.textType = 2;
    auth.dialogFields = {first, second};
    auth.dialogButtons = {{"button-0", "Button zero", false}, {"b1", "B1", true}};
    results.lastErrorMessage = "the broker's last message";
    results.hello.productName = "Broker product";
    results.hello.productVersion = "8.12.1";
    results.hello.platform = "linux-x64";
    results.hello.brokerToClientVariables = {{0, {"b2c-0", "b2c-value-0"}},
                                             {1, {"b2c-name-1", "v"}}};
    results.helloReceived = true;
}

// The text rule: a null buffer asks the size, a short one is refused with the size, a null
// length is refused, and a large enough one receives the text and its terminator.
void expectTextRule(const TextGetter& get, vorna_broker_handle_t handle, const std::string& text,
                    const std::string& what) {
    SCOPED_TRACE(what);
    const uint32_t needed = static_cast<uint32_t>(text.size()) + 1;
    uint32_t length = 0;
    EXPECT_EQ(get(handle, nullptr, &length), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(length, needed);
    std::string buffer(needed + 4, 'x');
    length = needed - 1;
    EXPECT_EQ(get(handle, buffer.data(), &length), VORNA_BROKER_ERROR_WOULD_TRUNCATE);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(buffer, std::string(needed + 4, 'x'));
    EXPECT_EQ(get(handle, buffer.data(), nullptr), VORNA_BROKER_ERROR_INVALID_PARAMS);
    length = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(get(handle, buffer.data(), &length), VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(std::string(buffer.c_str()), text);
    EXPECT_EQ(get(nullptr, buffer.data(), &length), VORNA_BROKER_ERROR_INVALID_PARAMS);
}

TEST(AuthGetters, EveryTextGetterReadsItsOwnField) {
    FakeSession fake;
    fillResults(fake.session->results());
    const struct {
        const char* name;
        TextGetter get;
        std::string text;
    } cases[] = {
        {"prompt", vorna_broker_get_auth_dialog_prompt_text, "prompt"},
        {"error text", vorna_broker_get_auth_dialog_error_text, "dialog-error"},
        {"disclaimer", vorna_broker_get_disclaimer_text, "disclaimer-text"},
        {"oauth url", vorna_broker_get_oauth_url, "https://idp.example/authorize"},
        {"oauth client id", vorna_broker_get_oauth_client_id, "client-id-0001"},
        {"error message", vorna_broker_get_broker_error_message, "the broker's last message"},
        {"domain 0",
         [](vorna_broker_handle_t h, char* b, uint32_t* l) {
             return vorna_broker_get_auth_domain(h, 0, b, l);
         },
         "CORP"},
        {"domain 1",
         [](vorna_broker_handle_t h, char* b, uint32_t* l) {
             return vorna_broker_get_auth_domain(h, 1, b, l);
         },
         "LAB-DOMAIN"},
    };
    for (const auto& c : cases) {
        expectTextRule(c.get, fake.handle(), c.text, c.name);
    }
}

TEST(AuthGetters, EveryCountCountsItsOwnList) {
    FakeSession fake;
    fillResults(fake.session->results());
    fake.session->results().auth.domains.push_back("THIRD");
    fake.session->results().auth.dialogButtons.push_back({"b2", "B2", false});
    fake.session->results().auth.dialogButtons.push_back({"b3", "B3", false});
    fake.session->results().auth.toClientVariables[2] = {"t2c-n2", "t2c-v2"};
    fake.session->results().auth.toClientVariables[3] = {"t2c-n3", "t2c-v3"};
    fake.session->results().auth.toClientVariables[4] = {"t2c-n4", "t2c-v4"};
    for (uint32_t i = 2; i < 7; ++i) {
        fake.session->results().hello.brokerToClientVariables[i] = {"b2c", "v"};
    }
    const struct {
        const char* name;
        int32_t (*get)(vorna_broker_handle_t, int32_t*);
        int32_t count;
    } cases[] = {
        {"domains", vorna_broker_get_num_auth_domains, 3},
        {"fields", vorna_broker_get_auth_dialog_get_num_fields, 2},
        {"buttons", vorna_broker_get_auth_dialog_get_num_buttons, 4},
        {"to-client variables", vorna_broker_get_num_auth_to_client_variables, 5},
        {"hello variables", vorna_broker_get_num_hello_broker_variables, 7},
    };
    for (const auto& c : cases) {
        int32_t count = -1;
        EXPECT_EQ(c.get(fake.handle(), &count), VORNA_BROKER_ERROR_NONE) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
        EXPECT_EQ(c.get(fake.handle(), nullptr), VORNA_BROKER_ERROR_INVALID_PARAMS) << c.name;
        EXPECT_EQ(c.get(nullptr, &count), VORNA_BROKER_ERROR_INVALID_PARAMS) << c.name;
    }
}

TEST(AuthGetters, EveryVariableGetterReadsItsOwnList) {
    FakeSession fake;
    fillResults(fake.session->results());
    const struct {
        const char* name;
        VariableGetter get;
        uint32_t index;
        const char* variable;
        const char* value;
    } cases[] = {
        {"to-client 0", vorna_broker_get_auth_to_client_variable, 0, "t2c-name-0", "t2c-value-0"},
        {"to-client 1", vorna_broker_get_auth_to_client_variable, 1, "t2c-n1", "t2c-v1"},
        {"hello 0", vorna_broker_get_hello_broker_variable, 0, "b2c-0", "b2c-value-0"},
        {"hello 1", vorna_broker_get_hello_broker_variable, 1, "b2c-name-1", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t nameLength = 0;
        uint32_t valueLength = 0;
        EXPECT_EQ(c.get(fake.handle(), c.index, nullptr, &nameLength, nullptr, &valueLength),
                  VORNA_BROKER_ERROR_NONE);
        EXPECT_EQ(nameLength, std::string(c.variable).size() + 1);
        EXPECT_EQ(valueLength, std::string(c.value).size() + 1);
        char name[32];
        char value[32];
        nameLength = sizeof name;
        valueLength = sizeof value;
        EXPECT_EQ(c.get(fake.handle(), c.index, name, &nameLength, value, &valueLength),
                  VORNA_BROKER_ERROR_NONE);
        EXPECT_STREQ(name, c.variable);
        EXPECT_STREQ(value, c.value);
        EXPECT_EQ(c.get(fake.handle(), 2, name, &nameLength, value, &valueLength),
                  VORNA_BROKER_ERROR_INVALID_PARAMS);
    }
}

TEST(AuthGetters, EveryDialogFieldAndButtonReadsItsOwnEntry) {
    FakeSession fake;
    fillResults(fake.session->results());
    const struct {
        uint32_t index;
        int32_t type;
        const char* id;
        const char* label;
        const char* text;
        uint8_t hidden;
        uint8_t loggable;
        int32_t textType;
    } fields[] = {{0, 1, "field-0", "Label zero", "value-0", 1, 0, 4},
                  {1, 0, "f1", "L1", "v1-longer", 0, 1, 2}};
    for (const auto& f : fields) {
        SCOPED_TRACE(f.index);
        int32_t type = -1;
        int32_t textType = -1;
        uint8_t hidden = 9;
        uint8_t loggable = 9;
        char id[32];
        char label[32];
        char text[32];
        uint32_t lengths[3] = {sizeof id, sizeof label, sizeof text};
        EXPECT_EQ(vorna_broker_get_auth_dialog_field(fake.handle(), f.index, &type, id, &lengths[0],
                                                     label, &lengths[1], text, &lengths[2], &hidden,
                                                     &loggable, &textType),
                  VORNA_BROKER_ERROR_NONE);
        EXPECT_EQ(type, f.type);
        EXPECT_STREQ(id, f.id);
        EXPECT_STREQ(label, f.label);
        EXPECT_STREQ(text, f.text);
        EXPECT_EQ(hidden, f.hidden);
        EXPECT_EQ(loggable, f.loggable);
        EXPECT_EQ(textType, f.textType);
        EXPECT_EQ(lengths[2], std::string(f.text).size() + 1);
    }
    const struct {
        uint32_t index;
        const char* id;
        const char* label;
        uint8_t isDefault;
    } buttons[] = {{0, "button-0", "Button zero", 0}, {1, "b1", "B1", 1}};
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.index);
        char id[32];
        char label[32];
        uint32_t idLength = sizeof id;
        uint32_t labelLength = sizeof label;
        uint8_t isDefault = 9;
        EXPECT_EQ(vorna_broker_get_auth_dialog_button(fake.handle(), b.index, id, &idLength, label,
                                                      &labelLength, &isDefault),
                  VORNA_BROKER_ERROR_NONE);
        EXPECT_STREQ(id, b.id);
        EXPECT_STREQ(label, b.label);
        EXPECT_EQ(isDefault, b.isDefault);
    }
}

// Every list holds two entries: index 2 is the first past the end and is refused before
// anything is read or written.
TEST(AuthGetters, EveryIndexedGetterRefusesTheIndexPastItsList) {
    FakeSession fake;
    fillResults(fake.session->results());
    char a[32];
    char b[32];
    char c[32];
    uint32_t lengths[3] = {sizeof a, sizeof b, sizeof c};
    int32_t type = -1;
    int32_t textType = -1;
    uint8_t flags[2] = {9, 9};
    const struct {
        const char* name;
        std::function<int32_t(vorna_broker_handle_t, uint32_t)> get;
    } getters[] = {
        {"domain", [&](vorna_broker_handle_t h,
                       uint32_t i) { return vorna_broker_get_auth_domain(h, i, a, &lengths[0]); }},
        {"dialog field",
         [&](vorna_broker_handle_t h, uint32_t i) {
             return vorna_broker_get_auth_dialog_field(h, i, &type, a, &lengths[0], b, &lengths[1],
                                                       c, &lengths[2], &flags[0], &flags[1],
                                                       &textType);
         }},
        {"dialog button",
         [&](vorna_broker_handle_t h, uint32_t i) {
             return vorna_broker_get_auth_dialog_button(h, i, a, &lengths[0], b, &lengths[1],
                                                        &flags[0]);
         }},
        {"to-client variable",
         [&](vorna_broker_handle_t h, uint32_t i) {
             return vorna_broker_get_auth_to_client_variable(h, i, a, &lengths[0], b, &lengths[1]);
         }},
        {"broker variable",
         [&](vorna_broker_handle_t h, uint32_t i) {
             return vorna_broker_get_hello_broker_variable(h, i, a, &lengths[0], b, &lengths[1]);
         }},
    };
    for (const auto& getter : getters) {
        SCOPED_TRACE(getter.name);
        EXPECT_EQ(getter.get(fake.handle(), 1), VORNA_BROKER_ERROR_NONE);
        EXPECT_EQ(getter.get(fake.handle(), 2), VORNA_BROKER_ERROR_INVALID_PARAMS);
        EXPECT_EQ(getter.get(fake.handle(), UINT32_MAX), VORNA_BROKER_ERROR_INVALID_PARAMS);
        lengths[0] = sizeof a;
        lengths[1] = sizeof b;
        lengths[2] = sizeof c;
    }
}

TEST(AuthGetters, TheBrokerInfoReadsNameVersionAndPlatformInOrder) {
    FakeSession fake;
    fillResults(fake.session->results());
    char name[32];
    char version[32];
    char platform[32];
    uint32_t lengths[3] = {0, 0, 0};
    EXPECT_EQ(vorna_broker_get_broker_info(fake.handle(), nullptr, &lengths[0], nullptr,
                                           &lengths[1], nullptr, &lengths[2]),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_EQ(lengths[0], sizeof "Broker product");
    EXPECT_EQ(lengths[1], sizeof "8.12.1");
    EXPECT_EQ(lengths[2], sizeof "linux-x64");
    EXPECT_EQ(vorna_broker_get_broker_info(fake.handle(), name, &lengths[0], version, &lengths[1],
                                           platform, &lengths[2]),
              VORNA_BROKER_ERROR_NONE);
    EXPECT_STREQ(name, "Broker product");
    EXPECT_STREQ(version, "8.12.1");
    EXPECT_STREQ(platform, "linux-x64");
}

// The dialog field's four small outputs and the button's default flag are required before any
// text goes out; a missing id length is refused once the small outputs were written.
TEST(AuthGetters, TheDialogGettersRefuseAMissingOutput) {
    FakeSession fake;
    fillResults(fake.session->results());
    struct Outputs {
        int32_t type = -1;
        uint8_t hidden = 9;
        uint8_t loggable = 9;
        int32_t textType = -1;
        char id[32] = "keep";
        uint32_t idLength = sizeof id;
    };
    const struct {
        const char* name;
        bool type, hidden, loggable, textType, idLength;
    } missing[] = {
        {"field type", false, true, true, true, true},
        {"hidden flag", true, false, true, true, true},
        {"may-be-logged flag", true, true, false, true, true},
        {"text type", true, true, true, false, true},
        {"id length", true, true, true, true, false},
    };
    for (const auto& m : missing) {
        SCOPED_TRACE(m.name);
        Outputs out;
        char label[32];
        char text[32];
        uint32_t labelLength = sizeof label;
        uint32_t textLength = sizeof text;
        EXPECT_EQ(vorna_broker_get_auth_dialog_field(
                      fake.handle(), 0, m.type ? &out.type : nullptr, out.id,
                      m.idLength ? &out.idLength : nullptr, label, &labelLength, text, &textLength,
                      m.hidden ? &out.hidden : nullptr, m.loggable ? &out.loggable : nullptr,
                      m.textType ? &out.textType : nullptr),
                  VORNA_BROKER_ERROR_INVALID_PARAMS);
        EXPECT_STREQ(out.id, "keep");
        if (!m.idLength) {  // the entry's small outputs went out first
            EXPECT_EQ(out.type, 1);
            EXPECT_EQ(out.hidden, 1);
            EXPECT_EQ(out.loggable, 0);
            EXPECT_EQ(out.textType, 4);
        }
    }

    Outputs out;
    char label[32];
    uint32_t labelLength = sizeof label;
    EXPECT_EQ(vorna_broker_get_auth_dialog_button(fake.handle(), 0, out.id, &out.idLength, label,
                                                  &labelLength, nullptr),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_STREQ(out.id, "keep");
    uint8_t isDefault = 9;
    EXPECT_EQ(vorna_broker_get_auth_dialog_button(fake.handle(), 1, out.id, nullptr, label,
                                                  &labelLength, &isDefault),
              VORNA_BROKER_ERROR_INVALID_PARAMS);
    EXPECT_EQ(isDefault, 1);
    EXPECT_STREQ(out.id, "keep");
}

// A to-client variable gives its name before it refuses a missing value length; a broker
// variable refuses a missing length of either text before it reads anything.
TEST(AuthGetters, TheVariableGettersRefuseAMissingLengthEachInItsOrder) {
    FakeSession fake;
    fillResults(fake.session->results());
    const struct {
        const char* name;
        VariableGetter get;
        bool nameLength;
        const char* nameAfter;
    } cases[] = {
        {"to-client, no name length", vorna_broker_get_auth_to_client_variable, false, "keep"},
        {"to-client, no value length", vorna_broker_get_auth_to_client_variable, true,
         "t2c-name-0"},
        {"broker, no name length", vorna_broker_get_hello_broker_variable, false, "keep"},
        {"broker, no value length", vorna_broker_get_hello_broker_variable, true, "keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char name[32] = "keep";
        char value[32] = "keep";
        uint32_t nameLength = sizeof name;
        uint32_t valueLength = sizeof value;
        EXPECT_EQ(c.get(fake.handle(), 0, name, c.nameLength ? &nameLength : nullptr, value,
                        c.nameLength ? nullptr : &valueLength),
                  VORNA_BROKER_ERROR_INVALID_PARAMS);
        EXPECT_STREQ(name, c.nameAfter);
        EXPECT_STREQ(value, "keep");
    }
}

}  // namespace
}  // namespace vorna::broker::session_test
