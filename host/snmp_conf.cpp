/*
 * snmp_conf.cpp: checks of the SNMP front end's settings and of --snmp-conf files.
 *
 * A --snmp-conf file is read whole and checked line by line before net-snmp sees any of it:
 * a line net-snmp's parsers would crash on, or one that would change what the daemon owns, is
 * refused with its FILE:LINE, and nothing of the file is used.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "snmp_frontend_parts.h"

namespace serkad::snmp {
namespace {

constexpr size_t kMaxConfLine = STRINGMAX - 1; /* net-snmp cuts a line there */
constexpr size_t kMaxConfBytes = 1 << 20;

/* Lines whose settings the daemon owns: the listeners (UDP only, from --listen), the AgentX
 * role and socket (--agentx), SMUX (off), where state is written (the runtime directory) and
 * the handlers of its subtree (another one there, such as bulk_to_next, breaks held answers). */
constexpr const char *kRefusedTokens[] = {"agentaddress", "master",     "agentxsocket",
                                          "smuxsocket",   "smuxpeer",   "persistentdir",
                                          "agentxperms",  "clientaddr", "injecthandler"};

bool refused_token(std::string token) {
    for (char &ch : token) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return std::find(std::begin(kRefusedTokens), std::end(kRefusedTokens), token) !=
           std::end(kRefusedTokens);
}

/* The words of a setting's arguments as net-snmp reads them: blank-separated, a word that
 * starts with a quote runs to the matching quote. */
std::vector<std::string> arg_words(std::string_view rest) {
    std::vector<std::string> words;
    size_t i = 0;
    for (;;) {
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        if (i >= rest.size()) return words;
        std::string w;
        if (rest[i] == '"' || rest[i] == '\'') {
            const char quote = rest[i++];
            while (i < rest.size() && rest[i] != quote) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                w += rest[i++];
            }
            if (i < rest.size()) ++i;
        } else {
            while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i])))
                w += rest[i++];
        }
        words.push_back(std::move(w));
    }
}

/* Arguments net-snmp's parsers read past the end of, and crash: none at all (most settings),
 * createUser naming an authentication protocol without a pass phrase, a trap sink's options
 * without a host after them. */
std::string check_args(std::string token, std::string_view rest) {
    const std::string given = token;
    for (char &ch : token) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::vector<std::string> w = arg_words(rest);
    if (w.empty()) return "'" + given + "' needs a value";
    if (token == "createuser") {
        size_t user = w.size() >= 2 && w[0] == "-e" ? 2 : 0;
        if (w.size() == user + 2)
            return "createUser: the authentication protocol '" + w[user + 1] +
                   "' needs a pass phrase";
    } else if (token == "trapsink" || token == "trap2sink" || token == "informsink") {
        size_t i = 0;
        while (i < w.size() && !w[i].empty() && w[i][0] == '-')
            i += w[i] == "-profile" || w[i] == "-name" || w[i] == "-tag" || w[i] == "-s" ? 2 : 1;
        if (i >= w.size()) return "'" + given + "' needs a HOST after its options";
    }
    return {};
}

}  // namespace

std::string read_conf_file(const std::string &path, std::vector<std::string> *lines) {
    /* Only a regular file of bounded size: a directory reads as empty, a device never ends. */
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "--snmp-conf " + path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "--snmp-conf " + path + ": not a regular file";
    if (st.st_size > static_cast<off_t>(kMaxConfBytes))
        return "--snmp-conf " + path + ": larger than " + std::to_string(kMaxConfBytes) + " bytes";
    std::ifstream in(path);
    if (!in) return "--snmp-conf " + path + ": " + std::strerror(errno);
    std::string line;
    size_t lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        const std::string where = path + ":" + std::to_string(lineno) + ": ";
        if (line.size() > kMaxConfLine)
            return where + "line longer than " + std::to_string(kMaxConfLine) + " bytes";
        /* net-snmp reads a line up to its first NUL byte: what follows would go unchecked. */
        if (line.find('\0') != std::string::npos) return where + "NUL byte in the line";
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        size_t e = line.find_last_not_of(" \t\r");
        std::string text = line.substr(b, e - b + 1);
        /* net-snmp splits a line at blanks and '=', and a first word "[type]" names the
         * handlers that the next word is looked up in. */
        constexpr const char *kDelims = " \t=";
        size_t t0 = text.find_first_not_of(kDelims);
        if (t0 == std::string::npos) return where + "no setting on the line";
        size_t end = text.find_first_of(kDelims, t0);
        std::string token = text.substr(t0, end - t0);
        if (token.front() == '[') {
            size_t t1 = text.find_first_not_of(kDelims, t0 + token.size());
            if (token.size() < 3 || token.back() != ']' || t1 == std::string::npos)
                return where + "'" + token + "' must be [TYPE] followed by a setting";
            end = text.find_first_of(kDelims, t1);
            token = text.substr(t1, end - t1);
        }
        if (refused_token(token))
            return where + "'" + token +
                   "' is serkad's own setting (--listen, --agentx, the runtime directory, its "
                   "handlers)";
        if (std::string e = check_args(token, end == std::string::npos
                                                  ? std::string_view()
                                                  : std::string_view(text).substr(end + 1));
            !e.empty())
            return where + e;
        if (lines) lines->push_back(std::move(text));
    }
    if (in.bad()) return "--snmp-conf " + path + ": cannot be read";
    return {};
}

std::string check_listen(const std::string &listen) {
    std::string rest;
    if (listen.rfind("udp:", 0) == 0)
        rest = listen.substr(4);
    else if (listen.rfind("udp6:", 0) == 0)
        rest = listen.substr(5);
    else
        return "--listen '" + listen +
               "': only UDP listeners are served (udp:ADDRESS:PORT or udp6:[ADDRESS]:PORT)";
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size())
        return "--listen '" + listen + "': expected udp:ADDRESS:PORT";
    std::string port = rest.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoul(port) > 65535)
        return "--listen '" + listen + "': bad port '" + port + "'";
    std::string host = rest.substr(0, colon);
    for (char ch : host)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == ':' || ch == '[' ||
              ch == ']' || ch == '-'))
            return "--listen '" + listen + "': bad address '" + host + "'";
    return {};
}

std::string check_community(const std::string &community) {
    if (community.empty() || community.size() > 255)
        return "--community must have 1 to 255 characters";
    for (unsigned char ch : community)
        if (ch < 0x21 || ch > 0x7e || ch == '"' || ch == '\'' || ch == '#' || ch == '\\')
            return "--community may hold only printable characters without blanks, quotes, "
                   "'#' or '\\'";
    return {};
}

std::string community_source(const std::string &listen) {
    bool v6 = listen.rfind("udp6:", 0) == 0;
    std::string rest = listen.substr(v6 ? 5 : 4);
    std::string host = rest.substr(0, rest.rfind(':'));
    if (!host.empty() && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || host == "0.0.0.0" || host == "::") return v6 ? "::1" : "127.0.0.1";
    return host;
}

}  // namespace serkad::snmp
