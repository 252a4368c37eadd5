#include "support/standin_fixture.h"

namespace tarn::test {

nlohmann::ordered_json small_fixture() {
    nlohmann::ordered_json speakers = nlohmann::ordered_json::object();
    // Each speaker gets name "Name <uid>" and a photo_url such as "{origin}/photos/s1.jpg", the
    // placeholder left for the server to fill.
    for (const char* uid : {"s1", "s2", "s3", "s4", "speaker-with-a-very-long-uid-0005"}) {
        speakers[uid] = {{"uid", uid},
                         {"name", std::string("Name ") + uid},
                         {"photo_url", std::string("{origin}/photos/") + uid + ".jpg"}};
    }
    // Holds awkward cases: event ids with a slash, dots, a space and ?#; stage-b with a null
    // current programme; and programmes whose Speakers list is empty, null, absent or has the same
    // uid twice.
    return {
        {"events",
         {{"ev-1", {{"Event_Title", "Konferenz Ä"}}},
          {"a/b", {{"name", "slash"}}},
          {"..", {{"name", "dots"}}},
          {"x y?#", {{"name", "odd"}}}}},
        {"stages", {{"ev-1", {{{"uid", "stage-a"}, {"name", "Bühne A"}}, {{"uid", "stage-b"}, {"name", "B"}}}}}},
        {"current_programs", {{"stage-a", "prog-1"}, {"stage-b", nullptr}}},
        {"programs",
         {{"prog-1",
           {{"Program_name_public", "Eröffnung"},
            {"Speakers", {"s1", "s2", "s3", "s4", "speaker-with-a-very-long-uid-0005"}}}},
          {"prog-empty", {{"Program name", "Leer"}, {"Speakers", nlohmann::ordered_json::array()}}},
          {"prog-null", {{"Program name", "Null"}, {"Speakers", nullptr}}},
          {"prog-none", {{"Program name", "Ohne"}}},
          {"prog-twice", {{"Speakers", {"s1", "s1"}}}}}},
        {"speakers", speakers},
    };
}

}  // namespace tarn::test
