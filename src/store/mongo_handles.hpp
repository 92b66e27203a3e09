// The process-wide document-store handles and collection names, filled once at start-up by the
// start-up thread and read-only afterwards.
#pragma once

#include <optional>
#include <string>

#include "common/value.hpp"
#include "store/mongo_sim.hpp"

namespace store {

extern MongodbSim Mgo;       // main store: mgodb, dbsize, dbname, login uname/upwd
extern MongodbSim OprdMgo;   // operations data: section oprd_db
extern MongodbSim MgoS;      // crawler store: section lua_db
extern MongodbSim MgoPy;     // crawler store: section python_db
extern MongodbSim MgoEdit;   // editing store: section edit_db
extern MongodbSim VTMgo;     // published data: section vtmgo, login uname/upwd
extern MongodbSim VtProMgo;  // projects: section vt_pro
extern MongodbSim EntMgo;    // enterprises: section entmgo, login uname/upwd

extern std::string VtCollNameOne;  // vtmgo.vtcollname1
extern std::string VtCollNameTwo;  // vtmgo.vtcollname2
extern std::string VtRecord;       // vt_info_back: change log of bidding records on Mgo
extern std::string VtProRecord;    // vt_pro_back: change log of project edits on Mgo
extern std::string VtProColl;      // vt_pro.coll: the project collection of VtProMgo

// Makes and connects Mgo, then OprdMgo, MgoS, MgoPy and MgoEdit, each before the next. A store
// that cannot be reached stays unconnected (logged) and the next is opened. Returns a message
// naming the setting when a pool size is below 1: start-up must not go on.
std::optional<std::string> InitMgoPool(const common::Value& config);

// Makes and connects VTMgo (after taking VtCollNameOne, VtCollNameTwo, VtRecord and
// VtProRecord), then VtProMgo (after taking VtProColl), then EntMgo. Same results as InitMgoPool.
std::optional<std::string> InitVTMgo(const common::Value& config);

}  // namespace store
