#include "utils/os/system.hpp"

namespace brindle::utils::os {

System System::linux_system() {
  auto processes = std::make_shared<LinuxProcessTable>();
  // The zombie check reads the same process table it is handed.
  auto zombies = std::shared_ptr<ZombieCheck>(new LinuxZombieCheck(*processes),
                                              [keep = processes](ZombieCheck* z) { delete z; });
  return System{std::make_shared<LinuxSocketTable>(), processes, std::make_shared<LinuxSignaller>(),
                std::move(zombies), EngineIdentity::current()};
}

}  // namespace brindle::utils::os
