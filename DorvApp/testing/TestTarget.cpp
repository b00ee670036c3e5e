#include "testing/TestTarget.h"

#include "testing/DorvBinary.h"
#include "testing/QtTestSupport.h"
#include "testing/TargetProtocol.h"

namespace dorv::testing {

TestTarget::TestTarget(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{testTargetBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<Child>(argv, env, true);
}

TestTarget::~TestTarget() {
  if (child_->started() && !child_->waitExit(std::chrono::milliseconds(0))) {
    child_->send("quit\n");
    child_->waitExit(std::chrono::seconds(5));
  }
}

bool TestTarget::ready(std::chrono::milliseconds limit) {
  const bool seen = waitUntil(
      [&] {
        child_->readAvailable();
        const size_t at = child_->out().find("READY ");
        return at != std::string::npos && child_->out().find('\n', at) != std::string::npos;
      },
      static_cast<int>(limit.count()));
  if (!seen) return false;
  const std::string& out = child_->out();
  const size_t at = out.find("READY ");
  const size_t end = out.find('\n', at);
  pid_ = std::stoll(out.substr(at + 6, end - at - 6));
  read_ = end + 1;
  return true;
}

QString TestTarget::command(const QString& name, const QStringList& args, std::chrono::milliseconds limit) {
  QStringList parts{name};
  for (const QString& a : args) parts.push_back(escapeArgument(a));
  if (!child_->send((parts.join(QLatin1Char(' ')) + QLatin1Char('\n')).toStdString())) return {};
  size_t end = std::string::npos;
  waitUntil(
      [&] {
        child_->readAvailable();
        end = child_->out().find('\n', read_);
        return end != std::string::npos;
      },
      static_cast<int>(limit.count()));
  if (end == std::string::npos) return {};
  const QString line = QString::fromStdString(child_->out().substr(read_, end - read_));
  read_ = end + 1;
  return line;
}

QString TestTarget::text() {
  const QString line = command(QStringLiteral("text"));
  if (!line.startsWith(QLatin1String("TEXT "))) return QStringLiteral("<no answer: %1>").arg(line);
  return unescapeArgument(line.mid(5));
}

bool TestTarget::focused() { return command(QStringLiteral("focused")) == QLatin1String("FOCUSED 1"); }

}  // namespace dorv::testing
