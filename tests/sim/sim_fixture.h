#pragma once
// A simulated driver served on an ephemeral loopback port, its clock frozen so that tests
// move simulated time explicitly, and one connected client.
#include <gtest/gtest.h>

#include <memory>

#include "sim/sim_driver.h"
#include "sim/sim_server.h"
#include "sim_test_client.h"

class SimDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver = std::make_shared<sim::SimDriver>();
        driver->set_time_scale(0.0);
        server = std::make_unique<sim::SimServer>(driver);
        server->start();
        client = std::make_unique<simtest::TcpClient>(server->port());
    }

    // Switches TEC and current on, as an operator does before locking.
    void power_on() {
        ASSERT_EQ(client->ask("TEC,ON"), "OK");
        ASSERT_EQ(client->ask("CURRENT,ON"), "OK");
    }

    int lock_code_over_link() {
        return std::stoi(simtest::dict_value(client->ask("SLAVE,STATUS"), "LOCK"), nullptr, 16);
    }

    std::shared_ptr<sim::SimDriver> driver;
    std::unique_ptr<sim::SimServer> server;
    std::unique_ptr<simtest::TcpClient> client;
};
