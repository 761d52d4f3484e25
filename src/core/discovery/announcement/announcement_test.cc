/*
 * Checks change tracking and the API conversion on records built in memory, with no store
 * involved. The first test walks one record through successive edits, so each expectation builds
 * on the state left by the previous one; the second fills the fields by hand and compares whole
 * messages.
 */
#include "core/discovery/announcement/announcement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/types/rfc3339.h"

namespace crv::core::discovery::announcement {
namespace {

using Names = std::vector<std::string>;

TEST(AnnouncementTest, ChangedFields) {
  Announcement a;
  a.ID = "r1";
  a.ServiceName = "router";
  // Without an old copy: every field, Metadata among them.
  EXPECT_EQ(a.ChangedFields(),
            (Names{"ID", "ServiceName", "ServiceVersion", "Description", "URL", "Public",
                   "NetAddress", "PublicKey", "Certificate", "APIAddress", "MQTTAddress",
                   "AMQPAddress", "Metadata", "CreatedAt", "UpdatedAt"}));

  // The snapshot now equals the record, so the full list above shrinks to nothing.
  a.StartUpdate();
  EXPECT_EQ(a.ChangedFields(), Names{});
  a.UpdatedAt = types::ParseRFC3339("2020-08-07T12:00:00Z").value();
  EXPECT_EQ(a.ChangedFields(), Names{}) << "UpdatedAt alone is no change";
  a.Description = "new";
  // With real changes beside it, UpdatedAt, still differing from the snapshot, is reported as
  // well.
  a.Metadata.push_back(AppIDMetadata{"app"});
  EXPECT_EQ(a.ChangedFields(), (Names{"Description", "Metadata", "UpdatedAt"}));

  // A copy keeps the old copy; a second StartUpdate moves the base.
  Announcement b = a;
  // Copying a record copies the pointer to its snapshot, so both measure against the same base
  // until one calls StartUpdate.
  EXPECT_EQ(b.ChangedFields(), a.ChangedFields());
  b.StartUpdate();
  EXPECT_EQ(b.ChangedFields(), Names{});
  // The snapshot owns its own metadata vector, so replacing an element in place shows up as a
  // difference.
  b.Metadata[0] = AppIDMetadata{"other"};
  EXPECT_EQ(b.ChangedFields(), Names{"Metadata"});
}

TEST(AnnouncementTest, ToProtoCarriesAllButTheTimes) {
  Announcement a;
  a.ID = "h1";
  a.ServiceName = "handler";
  a.ServiceVersion = "v2";
  a.Description = "d";
  a.URL = "u";
  a.Public = true;
  a.NetAddress = "h1:1904,h1b:1904";
  a.PublicKey = "pk";
  a.Certificate = "cert";
  a.APIAddress = "api";
  a.MQTTAddress = "mqtt";
  a.AMQPAddress = "amqp";
  // Out of alphabetical order on purpose: the message must keep the record's order, not sort it.
  a.Metadata = {AppIDMetadata{"b"}, AppIDMetadata{"a"}};
  // Set here but absent from the expected message, so a conversion that carried it would have
  // nowhere to hide.
  a.CreatedAt = types::ParseRFC3339("2020-08-07T12:00:00Z").value();

  api::discovery::Announcement want;
  want.ID = "h1";
  want.ServiceName = "handler";
  want.ServiceVersion = "v2";
  want.Description = "d";
  want.Url = "u";
  want.Public = true;
  want.NetAddress = "h1:1904,h1b:1904";
  want.PublicKey = "pk";
  want.Certificate = "cert";
  want.ApiAddress = "api";
  want.MqttAddress = "mqtt";
  want.AmqpAddress = "amqp";
  want.Metadata = {ToProto(AppIDMetadata{"b"}), ToProto(AppIDMetadata{"a"})};
  EXPECT_EQ(a.ToProto(), want) << a.ToProto().String();
}

}  // namespace
}  // namespace crv::core::discovery::announcement
