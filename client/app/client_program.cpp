#include "client/app/client_program.h"

#include <openssl/ssl.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QStringList>
#include <QTextCodec>
#include <optional>

#include "client/app/cmdline_options.h"
#include "client/app/config_forwarding.h"
#include "client/app/connection_uri.h"
#include "client/app/crash_report.h"
#include "client/app/extra_args_json.h"
#include "client/app/output_check.h"
#include "client/app/platform_capabilities.h"
#include "client/app/settings_log.h"
#include "client/app/startup_settings.h"
#include "client/args/argument_masking.h"
#include "core/api/vorna_client_log.h"
#include "core/runtime/build_info.h"
#include "platform/control_text.h"

namespace vorna::app {
namespace {

constexpr const char* kProgramLogName = "vorna_client";
constexpr int32_t kInvalidOptionCode = 3;
constexpr int32_t kFailureCode = -500;

const SettingsKey kQtScaling({}, "qt_scaling");
const SettingsKey kVersion({}, "Version");
const SettingsKey kMaxAudioOutputs({}, "max_enabled_audio_output_devices");
const SettingsKey kMaxAudioInputs({}, "max_enabled_audio_input_devices");
constexpr int32_t kCurrentConfigVersion = 1;

struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

QStringList argumentList(int argc, char** argv) {
    QStringList list;
    for (int i = 0; i < argc; ++i) list << QString::fromLocal8Bit(argv[i]);
    return list;
}

// Steps before the log: the options, extra options and the settings store.
struct Prepared {
    std::unique_ptr<cmdline::OptionList> options;
    bool commandLineFailed = false;
};

Prepared prepareOptions(int argc, char** argv, const StartupStreams& streams) {
    Prepared prepared;
    prepared.options = std::make_unique<cmdline::OptionList>(argc, argv);
    args::maskSecretArguments(argc, argv);  // the parser holds its own copies now
    bool parsed = prepared.options->parse();
    if (prepared.options->askExtraArgsAsJson()) {
        streams.out << cmdline::extraArgsPrompt();
        streams.out.flush();
        parsed = prepared.options->readExtraArgs(streams.in, cmdline::extraArgsFromJson) && parsed;
    }
    prepared.commandLineFailed = !parsed;
    return prepared;
}

void enableQtScaling(const SettingsManager& settings) {
    if (!settings.getBool(kQtScaling).value_or(false)) return;
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

void logBanner(Logger& logger) {
    logger.critical(0, std::string(kVornaModuleName) + ":" + productVersionText() + "_" +
                           internalVersionText() + " is starting up");
    logger.info("Built by {} at {}", VORNA_BUILD_JOB, VORNA_BUILD_TIME);
}

void reportParseErrorText(const cmdline::OptionList& options, Logger& logger,
                          const StartupStreams& streams) {
    const std::string& text = options.parseErrorText();
    if (text.empty()) return;
    const std::vector<std::string> lines = cmdline::splitLines(text);
    logger.error(kInvalidOptionCode,
                 "Parameter parsing Error: Unsupported / Invalid Options are: {}",
                 lines.empty() ? std::string() : lines.front());
    for (size_t i = 1; i < lines.size(); ++i) logger.error(kInvalidOptionCode, lines[i]);
    streams.out << "\nParameter parsing Error: Unsupported / Invalid Options are: "
                << platform::terminalText(text) << "\n";
}

int terminateOnParseFailure(const cmdline::OptionList& options, Logger& logger,
                            const StartupStreams& streams) {
    options.logOptions(true, logger, streams.out);
    for (const std::string& error : options.errors()) {
        logger.error(0, "URI Parsing Error: {}", error);
    }
    logger.critical(0, std::string(kProgramLogName) + " is terminating");
    streams.out << kProgramLogName << " is terminating\n";
    streams.out.flush();
    vorna_client_log_exit();
    return kExitStartFailed;
}

int handOverRedirect(const std::string& uri, const StartupHooks& hooks, Logger& logger) {
    const std::string failure = hooks.handOverRedirect
                                    ? hooks.handOverRedirect(uri)
                                    : std::string("no redirect receiver is part of this build");
    if (failure.empty()) {
        logger.debug("Sent OAuth redirect url");
    } else {
        logger.error(kFailureCode, "OAuth redirect uri detected but failed IPC: {}", failure);
    }
    vorna_client_log_exit();
    return kExitOk;
}

// The help and the version are the whole answer of their runs: one that never got out (a full
// disk, a closed pipe) ends the program as an exception does, not as a success.
int endPrintedRun(const StartupStreams& streams) {
    const std::string failure = outputFailure(streams.out);
    vorna_client_log_exit();
    if (failure.empty()) return kExitOk;
    streams.err << failure << "\n";
    streams.err.flush();
    return kExitException;
}

void logAudioFeature(const SettingsManager& settings, Logger& logger) {
    const bool enabled = (settings.getInt(kMaxAudioOutputs).value_or(0) & 0xFF) != 0 &&
                         (settings.getInt(kMaxAudioInputs).value_or(0) & 0xFF) != 0;
    logger.info("Multiple audio devices feature is {} for Vorna Client.",
                enabled ? "enabled" : "disabled");
}

StartupChoices applyRunSettings(const cmdline::OptionList& options, SettingsManager& settings,
                                Logger& logger) {
    StartupChoices choices;
    if (options.connectionBroker().empty() && !options.hardHost().empty()) {
        choices.connectionAddress = options.hardHost();
        choices.addressIsHardHost = true;
    } else {
        choices.connectionAddress = options.connectionBroker();
    }
    const UiType uiType = readUiType(options.uiType());
    choices.testMode = uiType.testMode;
    choices.automationPort = uiType.automationPort;
    if (settings.getInt(kVersion).value_or(0) != kCurrentConfigVersion) {
        logger.info(
            "Expected version is different from the current version, will automatically update "
            "the config file");
    }
    settings.updateConfigVersion();
    applyWindowMode(options, settings);
    applySessionOverrides(options, settings);
    if (!settings.getDpiAware()) Capabilities::instance().setDpiAwareness(kDpiUnaware);
    choices.securityMode = resolveSecurityMode(options, settings);
    applyInputAndRetrySettings(options, settings);
    return choices;
}

// What the start-up stores (the settings version, the security mode, ...) is written now: a
// user file that cannot take it is named in the log rather than lost without a word when the
// store is closed. The run goes on; nothing the user asked for was to be saved.
void writeStartupSettings(SettingsManager& settings, Logger& logger) {
    try {
        settings.writeUserFileNow();
    } catch (const std::exception& e) {
        logger.error(kFailureCode, "{}", e.what());
    }
}

// The client log, with the prefix and folder the options name; false (told on the output)
// when it cannot be opened.
bool openLog(const cmdline::OptionList& options, const LogLevelChoice& level,
             const StartupStreams& streams) {
    const std::string prefix = options.logPrefix().value_or(kProgramLogName);
    const std::optional<std::string> folder = options.logFolder();
    if (vorna_client_log_init(prefix.c_str(), folder ? folder->c_str() : nullptr,
                              static_cast<uint32_t>(level.level)) == 0) {
        return true;
    }
    streams.out << "Could not initialize log, prefix: " << prefix
                << " folder: " << folder.value_or("") << "\n";
    streams.out.flush();
    return false;
}

// Runs the session views to their end and closes the log; the exit code.
int runSessionViews(const StartupHooks& hooks, const StartupChoices& choices, Logger& logger,
                    const StartupStreams& streams) {
    std::unique_ptr<ISessionViews> views =
        hooks.makeSessionViews ? hooks.makeSessionViews(choices) : nullptr;
    if (!views) {
        const std::string message =
            "The session views (pre-session pages and in-session windows) are not part of this "
            "build yet; the start-up finished without starting a session.";
        logger.error(kFailureCode, message);
        streams.err << kProgramLogName << ": " << message << "\n";
        streams.err.flush();
        vorna_client_log_exit();
        return kExitNoSessionViews;
    }
    const int code = views->run();
    vorna_client_log_exit();
    return code;
}

int runStartup(int argc, char** argv, const StartupHooks& hooks, const StartupStreams& streams) {
    Prepared prepared = prepareOptions(argc, argv, streams);
    const cmdline::OptionList& options = *prepared.options;
    QLoggingCategory::setFilterRules(QStringLiteral("qt.qml.connections.warning=false"));
    SettingsOptions settingsOptions;
    settingsOptions.log = logSettingsToCore;
    SettingsManager settings(settingsOptions);
    enableQtScaling(settings);
    applyDeveloperOptions(options, settings);
    // The session views bring the widgets application; until then a core application runs.
    QCoreApplication application(argc, argv);
    installCrashReportHandler();

    const LogLevelChoice level = computeLogLevel(options, settings);
    if (!openLog(options, level, streams)) return kExitStartFailed;
    Logger logger;
    logBanner(logger);
    if (!level.message.empty()) logger.critical(kInvalidOptionCode, level.message);

    if (cmdline::isOidcRedirectUri(options.connectUri())) {
        return handOverRedirect(options.connectUri(), hooks, logger);
    }
    if (hooks.installBrokerLogging) hooks.installBrokerLogging();

    if (options.help()) {
        options.printHelp(streams.out);
        return endPrintedRun(streams);
    }
    if (options.version()) {
        streams.out << "\nClient version is " << productVersionText() << "_"
                    << internalVersionText() << "\n";
        return endPrintedRun(streams);
    }
    reportParseErrorText(options, logger, streams);
    if (prepared.commandLineFailed) return terminateOnParseFailure(options, logger, streams);

    for (const std::string& warning : options.warnings()) {
        logger.info("URI Parsing Warning: {}", warning);
    }
    options.logOptions(false, logger, streams.out);
    if (!options.logMsg().empty()) logger.critical(0, "LogMessage:{}", options.logMsg());
    StartupChoices choices = applyRunSettings(options, settings, logger);
    const std::unique_ptr<logging::LoggerBase> sessionLogger = logger.spawn(kCategoryBroker);
    const std::unique_ptr<SSL_CTX, SslContextFree> tlsContext(SSL_CTX_new(TLS_client_method()));
    logAudioFeature(settings, logger);
    choices.locale = chooseUiLocale(options, settings);
    applyTestModeSettings(options, settings);
    writeStartupSettings(settings, logger);

    return runSessionViews(hooks, choices, logger, streams);
}

}  // namespace

int runClient(int argc, char** argv, const StartupHooks& hooks, const StartupStreams& streams) {
    const QStringList arguments = argumentList(argc, argv);
    if (argumentEquals(arguments, 1, QStringLiteral("config"))) {
        if (const std::string refused = nonUtf8ConfigArgument(argc, argv); !refused.empty()) {
            streams.err << "Fatal error: " << refused << "\n";
            streams.err.flush();
            return kConfigToolRefusedExitCode;
        }
        // The tool's path and its arguments are bytes, text or not. Qt turns them into strings
        // and back with the locale's codec, which replaces bytes that are no text in it: the
        // tool beside a program in such a folder would be looked for under another name. Latin-1
        // maps each byte to one character and back; nothing else runs in this process now.
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
        const QStringList asGiven = argumentList(argc, argv);  // before the application takes any
        QCoreApplication application(argc, argv);
        return forwardConfigCommand(configToolPath(), asGiven, streams.err);
    }
    try {
        return runStartup(argc, argv, hooks, streams);
    } catch (const cmdline::ExtraArgsJSONParseError& e) {
        // The text can quote a key of the typed line: its control characters are shown.
        streams.err << "Unable to parse extra JSON Arguments: " << platform::terminalText(e.what())
                    << "\n";
    } catch (const std::exception& e) {
        streams.err << e.what() << "\n";
    }
    streams.err.flush();
    vorna_client_log_exit();  // safe whether or not the log was opened
    return kExitException;
}

}  // namespace vorna::app
