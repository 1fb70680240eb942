// The dialogs as pages import them. The bundler would name their chunk
// after the last of them to run (dialog), the rule after the alert dialog.
export * from "../../src/components/ui/alert-dialog";
export * from "../../src/components/ui/dialog";
