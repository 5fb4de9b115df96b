// The bundle's customization and branding as the start-up and the installer
// read them from a bundle's resources: which ini file and images win, what
// lands in the configuration, and which installer.txt brands the install.
#include "services/app_shell.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tovu-rpt/tests/test_support.h"

namespace {

using file_map = std::map<std::string, std::string>;

// A bundle's resources folder with the files given (path -> bytes); the
// scheme is a branded one for every test of this program, since the scheme
// is read once per process.
struct bundle {
    velmora_test::temp_dir dir{"app_shell"};
    velmora::configuration_ptr config = velmora::configuration_simple("app_shell_test");

    bundle() : bundle(std::map<std::string, std::string>()) {}
    explicit bundle(const std::map<std::string, std::string>& files) {
        add("conf_static/schema.txt", "AcmeSupport");
        for (const auto& f : files) add(f.first, f.second);
        velmora_qml::set_resource_folder(dir.path());
        config->erase("customization");
    }
    ~bundle() { velmora_qml::set_resource_folder(std::string()); }
    void add(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
        velmora_test::write_file(dir / name, bytes);
    }
    std::string url(const std::string& name) const { return "file://" + (dir / name); }
};

TEST(Customization, TheFirstIniFileThatExistsGivesColoursAndTemplates) {
    const std::string ini = "[Colors]\nbackground=#102030\naccent=#ff8800\n[Templates]\nwelcome=Hi\n";
    {
        // Both present: only customization.ini counts; no "Colors" there
        // still stores an empty map, and "Templates" only when it exists.
        bundle b(file_map{{"conf_static/customization.ini", "[Other]\nx=1\n"}, {"qml/branding/branding.ini", ini}});
        velmora_qml::read_customization_conf(b.config);
        EXPECT_EQ(b.config->get("customization.conf_ini"), b.dir / "conf_static/customization.ini");
        vorqjson::element colors;
        ASSERT_TRUE(b.config->get_element("customization.colors", colors));
        EXPECT_EQ(b.config->child_count("customization.colors"), 0u);
        EXPECT_FALSE(b.config->get_element("customization.templates", colors));
    }
    {
        bundle b(file_map{{"qml/branding/branding.ini", ini}});
        velmora_qml::read_customization_conf(b.config);
        EXPECT_EQ(b.config->get("customization.conf_ini"), b.dir / "qml/branding/branding.ini");
        EXPECT_EQ(b.config->get_map("customization.colors"),
                  (std::map<std::string, std::string>{{"accent", "#ff8800"}, {"background", "#102030"}}));
        EXPECT_EQ(b.config->get_map("customization.templates"),
                  (std::map<std::string, std::string>{{"welcome", "Hi"}}));
    }
    {
        // A damaged file keeps what was read before the damage.
        bundle b(file_map{{"conf_static/customization.ini", "[Colors]\ntext=#000000\n=broken\nlater=#ffffff\n"}});
        velmora_qml::read_customization_conf(b.config);
        EXPECT_EQ(b.config->get_map("customization.colors"),
                  (std::map<std::string, std::string>{{"text", "#000000"}}));
    }
    {
        bundle b;
        velmora_qml::read_customization_conf(b.config);
        vorqjson::element e;
        EXPECT_FALSE(b.config->get_element("customization", e));
    }
}

TEST(Customization, EachImageTakesItsFirstCandidate) {
    const std::string png = "\x89PNG\r\n";
    const struct {
        std::vector<std::string> files;
        // path relative to the bundle and custom flag per image; "" none.
        std::string app_icon, app_icon_custom, company_logo, company_logo_custom, keyvisual, keyvisual_custom;
    } cases[] = {
        {{"conf_static/images/app_icon_desktop.png", "conf_static/images/app_icon.png", "qml/branding/logo.png"},
         "conf_static/images/app_icon_desktop.png", "true", "", "", "", ""},
        {{"conf_static/images/app_icon.png", "qml/branding/logo.png"},
         "conf_static/images/app_icon.png", "true", "", "", "", ""},
        {{"qml/branding/logo.png", "qml/branding/logo_brand.png", "qml/branding/keyvisual.png"},
         "qml/branding/logo.png", "false", "qml/branding/logo_brand.png", "false", "qml/branding/keyvisual.png",
         "false"},
        // The bitmap outranks the bundle's own logo, not a customized PNG.
        {{"conf_static/logo.bmp", "qml/branding/logo_brand.png"}, "", "", "conf_static/logo.bmp", "true", "", ""},
        {{"conf_static/logo.bmp", "conf_static/images/company_logo.png"},
         "", "", "conf_static/images/company_logo.png", "true", "", ""},
        {{"conf_static/images/keyvisual_desktop.png", "conf_static/logo.bmp"},
         "", "", "conf_static/logo.bmp", "true", "conf_static/images/keyvisual_desktop.png", "true"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> files;
        for (const std::string& f : c.files) files[f] = png;
        bundle b(files);
        velmora_qml::init_customization_images(b.config);
        const std::string expected[][3] = {{"app_icon", c.app_icon, c.app_icon_custom},
                                           {"company_logo", c.company_logo, c.company_logo_custom},
                                           {"keyvisual", c.keyvisual, c.keyvisual_custom}};
        for (const auto& e : expected) {
            const std::map<std::string, std::string> got = b.config->get_map("customization.images." + e[0]);
            if (e[1].empty()) {
                EXPECT_TRUE(got.empty()) << e[0] << " of " << c.files[0];
            } else {
                EXPECT_EQ(got, (std::map<std::string, std::string>{{"custom", e[2]}, {"path", b.url(e[1])}}))
                    << e[0] << " of " << c.files[0];
            }
        }
    }
}

TEST(Customization, ImagePathsAreFileUrls) {
    bundle b;
    b.add("conf_static/images/app_icon.png", "png");
    const std::string folder = b.dir / "a b#";
    std::filesystem::create_directories(folder + "/conf_static/images");
    velmora_test::write_file(folder + "/conf_static/images/app_icon.png", "png");
    velmora_qml::set_resource_folder(folder);
    velmora_qml::init_customization_images(b.config);
    EXPECT_EQ(b.config->get("customization.images.app_icon.path"),
              "file://" + b.dir.path() + "/a%20b%23/conf_static/images/app_icon.png");
}

TEST(Installer, BrandedPairsBecomeOneArgument) {
    const struct {
        const char* text;
        const char* argument;  // "" no argument
    } cases[] = {
        {"AppName=Acme Support&DefaultDirName=/opt/acme\n",
         "/Branding=AppName=Acme+Support&DefaultDirName=%2fopt%2facme&Schema=acmesupport"},
        {"DefaultDirName=/opt/acme&AppName=Acme&=dropped&Extra=1",
         "/Branding=AppName=Acme&DefaultDirName=%2fopt%2facme&Extra=1&Schema=acmesupport"},
        {"AppName=Acme%26Co&DefaultDirName=%2Fsrv%2Facme\r\n",
         "/Branding=AppName=Acme%26Co&DefaultDirName=%2fsrv%2facme&Schema=acmesupport"},
        {"AppName=Velmora&DefaultDirName=/opt/acme", ""},
        {"AppName=Acme&DefaultDirName=/Applications/Velmora Acme", ""},
        {"AppName=Acme&DefaultDirName=/Applications/Velmora", ""},
        {"AppName=Acme", ""},
        {"DefaultDirName=/opt/acme", ""},
        {"--target\n/opt/velmora\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        bundle b(file_map{{"conf_static/installer.txt", c.text}});
        std::vector<std::string> args{"before"};
        velmora_qml::get_velmora_installer(args);
        std::vector<std::string> expected{"before"};
        if (*c.argument) expected.push_back(c.argument);
        EXPECT_EQ(args, expected) << c.text;
    }
    bundle none;
    std::vector<std::string> args;
    velmora_qml::get_velmora_installer(args);
    EXPECT_TRUE(args.empty());
}

}  // namespace
