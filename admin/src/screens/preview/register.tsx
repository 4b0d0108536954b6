// Adds the preview panel and the preview links to the package page, and the preview with the
// visual editor to the item editor.
import { t } from '../../i18n';
import { addEditorPanel } from '../editor/panels';
import { addPackageSection } from '../package/sections';
import { EditorPreview } from './EditorPreview';
import { Links } from './Links';
import { PackagePreview } from './PackagePreview';

addPackageSection({ id: 'preview', order: 150, render: (v) => <PackagePreview view={v} /> });
addPackageSection({ id: 'links', order: 250, render: (v) => <Links view={v} /> });
addEditorPanel({ id: 'preview', order: 100, title: () => t('preview.title'), render: (ed) => <EditorPreview ed={ed} /> });
