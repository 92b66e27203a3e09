/*
 * Builds the store handles from the configuration in two start-up steps, InitMgoPool and
 * InitVTMgo. For each store, Of picks the settings and their key names, Make turns them into a
 * handle without a pool, and Connect opens the pool on the global itself. The first refused pool
 * size ends the step with a message, so later handles of that step stay as they were.
 */
#include "store/mongo_handles.hpp"

#include "common/config.hpp"

namespace store {

MongodbSim Mgo;
MongodbSim OprdMgo;
MongodbSim MgoS;
MongodbSim MgoPy;
MongodbSim MgoEdit;
MongodbSim VTMgo;
MongodbSim VtProMgo;
MongodbSim EntMgo;

std::string VtCollNameOne;
std::string VtCollNameTwo;
std::string VtRecord;
std::string VtProRecord;
std::string VtProColl;

namespace {

// Where a handle's settings live: a section of the configuration, or its top level.
struct Settings {
  std::string section;  // "" for the top level
  common::Value values;
  std::string addr_key, size_key, db_key;

  // Gives the setting's full path for messages: "dbsize" in section "lua_db" becomes
  // "lua_db.dbsize", while at the top level it stays "dbsize".
  std::string Key(const std::string& key) const {
    return section.empty() ? key : section + "." + key;
  }
};

Settings Of(const common::Value& config, const std::string& section, std::string addr_key,
            std::string size_key, std::string db_key) {
  common::Value values =
      section.empty() ? config : common::Value(common::ConfigSection(config, section));
  return Settings{section, std::move(values), std::move(addr_key), std::move(size_key),
                  std::move(db_key)};
}

// The login comes from the top level of the configuration, not from s.values, so handles made with
// login share one user and password. Without it both stay empty, and InitPool then sets no
// credentials.
MongodbSim Make(const Settings& s, const common::Value& config, bool login) {
  MongodbSim h(common::ConfigText(s.values, s.addr_key), common::ConfigNumber(s.values, s.size_key),
               common::ConfigText(s.values, s.db_key));
  if (login) {
    h.UserName = common::ConfigText(config, "uname");
    h.Password = common::ConfigText(config, "upwd");
  }
  return h;
}

std::optional<std::string> Connect(MongodbSim& h, const char* name, const char* health,
                                   const Settings& s) {
  // Must precede InitPool, which copies HealthName into the pool's state; set later, it would not
  // reach the errors noted by operations.
  h.HealthName = health;
  if (auto refused = h.InitPool()) {
    return "store " + std::string(name) + " (setting \"" + s.Key(s.size_key) + "\"): " + *refused;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> InitMgoPool(const common::Value& config) {
  const Settings main = Of(config, "", "mgodb", "dbsize", "dbname");
  Mgo = Make(main, config, true);
  if (auto refused = Connect(Mgo, "Mgo", "mongo", main)) return refused;

  struct Section {
    MongodbSim* handle;
    const char* name;
    const char* health;
    const char* section;
  };
  // Array order is connection order, and each pointer makes the loop fill the global handle rather
  // than a copy.
  const Section sections[] = {{&OprdMgo, "OprdMgo", "mongo_oprd", "oprd_db"},
                              {&MgoS, "MgoS", "mongo_lua", "lua_db"},
                              {&MgoPy, "MgoPy", "mongo_python", "python_db"},
                              {&MgoEdit, "MgoEdit", "mongo_edit", "edit_db"}};
  for (const auto& sec : sections) {
    const Settings s = Of(config, sec.section, "addr", "dbsize", "dbname");
    *sec.handle = Make(s, config, false);
    if (auto refused = Connect(*sec.handle, sec.name, sec.health, s)) return refused;
  }
  return std::nullopt;
}

std::optional<std::string> InitVTMgo(const common::Value& config) {
  const Settings vt = Of(config, "vtmgo", "vtaddr", "vtdbsize", "vtdbname");
  VTMgo = Make(vt, config, true);
  VtCollNameOne = common::ConfigText(vt.values, "vtcollname1");
  VtCollNameTwo = common::ConfigText(vt.values, "vtcollname2");
  // These two names are read from the top level, unlike the collection names above, which come
  // from the vtmgo section.
  VtRecord = common::ConfigText(config, "vt_info_back");
  VtProRecord = common::ConfigText(config, "vt_pro_back");
  if (auto refused = Connect(VTMgo, "VTMgo", "mongo_vt", vt)) return refused;

  const Settings pro = Of(config, "vt_pro", "mgodb", "dbsize", "dbname");
  VtProMgo = Make(pro, config, false);
  VtProColl = common::ConfigText(pro.values, "coll");
  if (auto refused = Connect(VtProMgo, "VtProMgo", "mongo_vt_pro", pro)) return refused;

  // Same key names as vtmgo, but looked up in entmgo, so a refusal names "entmgo.vtdbsize".
  const Settings ent = Of(config, "entmgo", "vtaddr", "vtdbsize", "vtdbname");
  EntMgo = Make(ent, config, true);
  return Connect(EntMgo, "EntMgo", "mongo_ent", ent);
}

}  // namespace store
